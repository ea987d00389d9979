/*
 * Implements the descriptor order, the prefix listing shared by every data source, and the
 * process-wide registry that fans each query out to the registered sources. A registry query pins
 * every entry while holding the registry lock shared, releases the lock, calls the sources, and
 * drops the pins when its Snapshot is destroyed. Unregistration holds the lock exclusively, so no
 * new pin can form, and waits on the entry's condition variable until the count falls back to the
 * registry's own hold before freeing the entry. Merged answers are concatenations, a sum, a sorted
 * union without duplicates, or the first successful answer.
 */
#include "monitoring/vantrix/internal/data_sources.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "absl/base/call_once.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "util/task/status_builder.h"

namespace monitoring::vantrix::internal {
namespace {

// -1: a null value type sorts before every code.
int32_t ValueTypeCode(const ValueType* type) {
  // Two absent types both give -1 and so compare equal in CompareDescriptors.
  return type == nullptr ? -1 : static_cast<int32_t>(type->EncodedType());
}

// -1, 0, 1 as a compares to b in descriptor order.
int CompareDescriptors(const MetricDescriptor& a, const MetricDescriptor& b) {
  // Names compare first, byte by byte; the sign of compare() is folded to -1 or 1.
  if (const int c = a.name.compare(b.name); c != 0) return c < 0 ? -1 : 1;
  // Absent first: an absent type is less than every present one, whatever
  // the code (codes are enum values, never negative).
  const bool a_typed = a.value_type != nullptr;
  const bool b_typed = b.value_type != nullptr;
  if (a_typed != b_typed) return a_typed ? 1 : -1;
  // Reached only when both types are present or both absent, so the codes decide between two
  // present types. Two absent types give equal codes and fall through to the fields.
  const int32_t a_code = ValueTypeCode(a.value_type);
  const int32_t b_code = ValueTypeCode(b.value_type);
  if (a_code != b_code) return a_code < b_code ? -1 : 1;
  // Fields are compared pair by pair, first by name and then by type name. For example, {f:bool} <
  // {f:bool, a:int} < {f:int}: the first two share the pair f:bool, and the shorter list then wins
  // at the length check.
  const size_t n = std::min(a.fields.size(), b.fields.size());
  for (size_t i = 0; i < n; ++i) {
    if (const int c = a.fields[i].first.compare(b.fields[i].first); c != 0) return c < 0 ? -1 : 1;
    if (const int c = a.fields[i].second.compare(b.fields[i].second); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared pairs were equal, so the shorter list, a proper prefix, sorts first.
  if (a.fields.size() != b.fields.size()) return a.fields.size() < b.fields.size() ? -1 : 1;
  return 0;
}

// Builds a NOT_FOUND status whose message is the given text; FirstSuccess uses it when no source
// answers.
absl::Status NotFound(std::string message) {
  return util::StatusBuilder(absl::NotFoundError(message));
}

}  // namespace

bool DescriptorLess(const MetricDescriptor& a, const MetricDescriptor& b) {
  return CompareDescriptors(a, b) < 0;
}

bool DescriptorEqual(const MetricDescriptor& a, const MetricDescriptor& b) {
  return CompareDescriptors(a, b) == 0;
}

bool InsertDescriptor(MetricDescriptor descriptor, std::vector<MetricDescriptor>* sorted) {
  // Needs `sorted` to already be in descriptor order. An equal descriptor can only sit at the
  // lower bound, so checking that one slot is enough to reject duplicates.
  auto it = std::lower_bound(sorted->begin(), sorted->end(), descriptor, DescriptorLess);
  if (it != sorted->end() && DescriptorEqual(*it, descriptor)) return false;
  sorted->insert(it, std::move(descriptor));
  return true;
}

// Works on a copy of the source's descriptor list, so the descriptors can be moved out of it.
MetricListing ListMetricsUnderPrefix(const DataSourceInterface& source, const RootIdentifier& root,
                                     absl::string_view prefix) {
  std::string directory(prefix);
  // "/a" becomes "/a/" and "" becomes "/". "/a/" is kept as it is, so "/a" and "/a/" list the same
  // directory.
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  // The source promises descriptor order, which sorts by name first; the lower_bound below depends
  // on that.
  std::vector<MetricDescriptor> descriptors = source.GetMetricsForRoot(root);
  MetricListing listing;
  // The descriptors are sorted by name first: those under the directory
  // form one run, starting at the first name not less than it.
  auto it = std::lower_bound(
      descriptors.begin(), descriptors.end(), directory,
      [](const MetricDescriptor& d, const std::string& name) { return d.name < name; });
  // The loop stops at the first name without the directory prefix. In name order, every match
  // follows the lower bound without a gap.
  for (; it != descriptors.end() && absl::StartsWith(it->name, directory); ++it) {
    // With directory "/a/", "/a/b/y" leaves "b/y", so child "b" gains one; "/a/x" leaves "x", with
    // no slash, so it becomes a metric of the listing.
    const absl::string_view rest = absl::string_view(it->name).substr(directory.size());
    const size_t slash = rest.find('/');
    if (slash != absl::string_view::npos) {
      ++listing.children[std::string(rest.substr(0, slash))];
    } else {
      // The moved-from element is not read again, because the loop advances before testing the
      // next name. Insertion keeps the metrics in descriptor order and drops equal duplicates.
      InsertDescriptor(std::move(*it), &listing.metrics);
    }
  }
  return listing;
}

// ---------------------------------------------------------------------------
// BaseDataSource.

BaseDataSource::~BaseDataSource() { DataSourceRegistry::Global()->UnregisterDataSource(this); }

// ---------------------------------------------------------------------------
// The registry.

DataSourceRegistry* DataSourceRegistry::Global() {
  // Allocated once and never deleted, so source destructors that run at process exit still find a
  // live registry to unregister from.
  static DataSourceRegistry* const registry = new DataSourceRegistry;
  return registry;
}

// Holding mu_ exclusively blocks new snapshots while each entry's pins drain.
DataSourceRegistry::~DataSourceRegistry() {
  absl::MutexLock lock(&mu_);
  for (const std::unique_ptr<Entry>& entry : entries_) AwaitSoleUser(entry.get());
  entries_.clear();
}

// A pin adds one holder to the entry, under the entry's own lock. TakeSnapshot creates pins while
// it holds the registry lock shared.
DataSourceRegistry::PinnedSource::PinnedSource(Entry* entry) : entry_(entry) {
  absl::MutexLock lock(&entry_->mu);
  ++entry_->users;
}

// A moved-from pin has a null entry and holds nothing.
DataSourceRegistry::PinnedSource::~PinnedSource() {
  if (entry_ == nullptr) return;
  absl::MutexLock lock(&entry_->mu);
  // Dropping back to 1 leaves only the registry's own hold; this wakes any AwaitSoleUser waiting
  // on the entry.
  if (--entry_->users == 1) entry_->idle.SignalAll();
}

// Loops on Wait because a wake-up does not guarantee the count is 1. Callers hold mu_, so no new
// pin can appear while it waits.
void DataSourceRegistry::AwaitSoleUser(Entry* entry) {
  absl::MutexLock lock(&entry->mu);
  while (entry->users != 1) entry->idle.Wait(&entry->mu);
}

// Duplicates are found by a linear scan over the entries' addresses. A new entry starts with one
// user, the registry itself.
void DataSourceRegistry::RegisterDataSource(DataSourceInterface* source) {
  absl::MutexLock lock(&mu_);
  for (const std::unique_ptr<Entry>& entry : entries_) {
    if (entry->source == source) return;
  }
  entries_.push_back(std::make_unique<Entry>(source));
}

// When the search finds no entry, nothing happens, so a repeated unregistration, such as
// BaseDataSource's after a concrete destructor's, is a no-op.
void DataSourceRegistry::UnregisterDataSource(DataSourceInterface* source) {
  // The registry lock stays held while the pins drain: no new query can pin
  // the source meanwhile, and the queries under way release their pins
  // through the entry's lock alone.
  absl::MutexLock lock(&mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [source](const std::unique_ptr<Entry>& e) { return e->source == source; });
  if (it == entries_.end()) return;
  // The wait must finish before erase: erasing frees the Entry, and a pin still pointing at it
  // would then release through freed memory.
  AwaitSoleUser(it->get());
  entries_.erase(it);
}

// Each pin is counted before the shared lock is released. An UnregisterDataSource that gets the
// lock afterwards therefore sees the pin and waits for it.
void DataSourceRegistry::TakeSnapshot(Snapshot* snapshot) const {
  absl::ReaderMutexLock lock(&mu_);
  // Reserving space up front keeps emplace_back from reallocating partway through the loop.
  snapshot->pins.reserve(entries_.size());
  for (const std::unique_ptr<Entry>& entry : entries_) snapshot->pins.emplace_back(entry.get());
}

// Roots are collected in snapshot order, which is registration order. The pins are released only
// when `snapshot` is destroyed at return, after every source call has finished.
std::vector<std::unique_ptr<RootIdentifier>> DataSourceRegistry::GetRoots() const {
  Snapshot snapshot;
  TakeSnapshot(&snapshot);
  std::vector<std::unique_ptr<RootIdentifier>> roots;
  for (const PinnedSource& source : snapshot.pins) {
    std::vector<std::unique_ptr<RootIdentifier>> more = source->GetRoots();
    roots.reserve(roots.size() + more.size());
    std::move(more.begin(), more.end(), std::back_inserter(roots));
  }
  return roots;
}

// Sums every source's count. The concurrency test relies on a blocked source's 1000 being included
// in the sum.
int64_t DataSourceRegistry::GetRootCount() const {
  Snapshot snapshot;
  TakeSnapshot(&snapshot);
  int64_t count = 0;
  for (const PinnedSource& source : snapshot.pins) count += source->GetRootCount();
  return count;
}

std::vector<std::unique_ptr<RootIdentifier>> DataSourceRegistry::GetManuallySampledMetricsRoots()
    const {
  Snapshot snapshot;
  TakeSnapshot(&snapshot);
  std::vector<std::unique_ptr<RootIdentifier>> roots;
  for (const PinnedSource& source : snapshot.pins) {
    std::vector<std::unique_ptr<RootIdentifier>> more = source->GetManuallySampledMetricsRoots();
    roots.reserve(roots.size() + more.size());
    std::move(more.begin(), more.end(), std::back_inserter(roots));
  }
  return roots;
}

// Collects every source's descriptors into one list. Each source's part is sorted, but the whole
// list is not until stable_sort runs below.
std::vector<MetricDescriptor> DataSourceRegistry::GetMetricsForRoot(
    const RootIdentifier& root) const {
  Snapshot snapshot;
  TakeSnapshot(&snapshot);
  std::vector<MetricDescriptor> all;
  for (const PinnedSource& source : snapshot.pins) {
    std::vector<MetricDescriptor> more = source->GetMetricsForRoot(root);
    all.reserve(all.size() + more.size());
    std::move(more.begin(), more.end(), std::back_inserter(all));
  }
  // Stable: of equal descriptors the earliest source's comes first and is
  // the one kept, with its metadata.
  std::stable_sort(all.begin(), all.end(), DescriptorLess);
  // unique keeps the first element of each run of equal descriptors. Because the sort is stable,
  // that is the earliest source's element: with "/m int64" from First ("from first") and from
  // Second ("from second"), First's survives.
  all.erase(std::unique(all.begin(), all.end(), DescriptorEqual), all.end());
  return all;
}

// Sources are asked in registration order until one succeeds. Every failure is dropped whatever
// its code. `message` is evaluated only when no source succeeds.
template <typename T, typename Call>
absl::StatusOr<T> DataSourceRegistry::FirstSuccess(const Call& call,
                                                   absl::FunctionRef<std::string()> message) const {
  Snapshot snapshot;
  TakeSnapshot(&snapshot);
  for (const PinnedSource& source : snapshot.pins) {
    absl::StatusOr<T> result = call(*source);
    if (result.ok()) return result;
  }
  return NotFound(message());
}

// A source's own error never reaches the caller. For an unknown root the result is NOT_FOUND
// carrying the identifier's DebugString.
absl::StatusOr<RootInfo> DataSourceRegistry::GetRootInfo(const RootIdentifier& root) const {
  return FirstSuccess<RootInfo>(
      [&](const DataSourceInterface& source) { return source.GetRootInfo(root); },
      [&] { return root.DebugString(); });
}

// The message joins the root's DebugString, ", " and the metric name, e.g. "Test{r3}, /m".
absl::StatusOr<MetricDescriptor> DataSourceRegistry::GetMetricDefinition(
    const RootIdentifier& root, absl::string_view metric_name) const {
  return FirstSuccess<MetricDescriptor>(
      [&](const DataSourceInterface& source) {
        return source.GetMetricDefinition(root, metric_name);
      },
      [&] { return absl::StrCat(root.DebugString(), ", ", metric_name); });
}

absl::StatusOr<std::vector<CellData>> DataSourceRegistry::GetCellData(
    const RootIdentifier& root, absl::string_view metric_name,
    const CellDataOptions& options) const {
  return FirstSuccess<std::vector<CellData>>(
      [&](const DataSourceInterface& source) {
        return source.GetCellData(root, metric_name, options);
      },
      [&] { return absl::StrCat(root.DebugString(), ", ", metric_name); });
}

absl::StatusOr<MetricData> DataSourceRegistry::GetMetricDefinitionAndCellData(
    const RootIdentifier& root, absl::string_view metric_name,
    const CellDataOptions& options) const {
  return FirstSuccess<MetricData>(
      [&](const DataSourceInterface& source) {
        return source.GetMetricDefinitionAndCellData(root, metric_name, options);
      },
      [&] { return absl::StrCat(root.DebugString(), ", ", metric_name); });
}

// Fails with the bare root name as the message, e.g. "r3".
absl::StatusOr<std::unique_ptr<RootIdentifier>> DataSourceRegistry::FindRoot(
    absl::string_view root_name) const {
  return FirstSuccess<std::unique_ptr<RootIdentifier>>(
      [&](const DataSourceInterface& source) { return source.FindRoot(root_name); },
      [&] { return std::string(root_name); });
}

// StrCat prints the id as signed, so -5 gives "msm#-5".
absl::StatusOr<std::unique_ptr<RootIdentifier>> DataSourceRegistry::FindManuallySampledMetrics(
    int64_t id) const {
  return FirstSuccess<std::unique_ptr<RootIdentifier>>(
      [&](const DataSourceInterface& source) { return source.FindManuallySampledMetrics(id); },
      [&] { return absl::StrCat("msm#", id); });
}

}  // namespace monitoring::vantrix::internal
