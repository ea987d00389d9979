/*
 * Implements error spaces on top of absl::Status: a non-generic failure keeps its canonical code
 * in the status and its space name and own code in a hand-encoded payload, which
 * GetErrorSpaceAndCode decodes into an unresolved reference that ResolveErrorSpace turns into a
 * space object. Spaces reach a name registry through RegisterErrorSpace, which only queues getters
 * until the first FindErrorSpace builds and publishes the main map; later registrations land in a
 * lock-guarded late map. The rebuilding functions go through MakeInSpace and then copy payloads
 * and source locations from the old status. StatusToString and the installed payload printer
 * render both payload kinds as text.
 */
#include "util/task/status.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/flags/flag.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/text_format.h"

// The flag's value reaches the status library only through the update callback, so stack-trace
// capture follows the flag from installation onward.
ABSL_FLAG(bool, util_status_save_stack_trace, false,
          "Save and display the full stack trace of the point of error")
    .OnUpdate([] {
      // The flags library runs this once when it installs it, and after
      // every change.
      util::status_library::SetStackTraceCapture(absl::GetFlag(FLAGS_util_status_save_stack_trace));
    });

namespace util {
namespace {

using status_internal::kErrorSpacePayloadUrl;
using status_internal::kMessageSetPayloadUrl;

// Indexed by canonical code value, 0 to 16, so the entry order must match absl::StatusCode.
constexpr const char* kCanonicalNames[] = {
    "OK",           "CANCELLED",          "UNKNOWN",   "INVALID_ARGUMENT",    "DEADLINE_EXCEEDED",
    "NOT_FOUND",    "ALREADY_EXISTS",     "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION", "ABORTED",     "OUT_OF_RANGE", "UNIMPLEMENTED",    "INTERNAL",
    "UNAVAILABLE",  "DATA_LOSS",          "UNAUTHENTICATED"};

absl::string_view GenericName(const ErrorSpace*) { return "generic"; }
std::string GenericCodeText(const ErrorSpace*, int code) {
  // Codes 0 to 16 print their canonical names, code 20 also prints UNKNOWN, and any other code
  // prints as its number, so 42 gives "42".
  if (code >= 0 && code <= 16) return kCanonicalNames[code];
  if (code == 20) return "UNKNOWN";
  return absl::StrCat(code);
}
absl::StatusCode GenericCanonical(const ErrorSpace*, int code) {
  // Codes outside 0 to 16 become UNKNOWN through MapToCanonical.
  return status_internal::MapToCanonical(code);
}

absl::string_view UnknownName(const ErrorSpace*) { return "UnknownErrorSpace"; }
std::string UnknownCodeText(const ErrorSpace*, int code) {
  // The code keeps its number in the text, so code 7 prints "UNKNOWN (code=7)".
  if (code == 0) return "OK";
  return absl::StrCat("UNKNOWN (code=", code, ")");
}
absl::StatusCode UnknownCanonical(const ErrorSpace*, int code) {
  // Only 0 stays OK; every other code is UNKNOWN, so such a status never reads as success.
  return code == 0 ? absl::StatusCode::kOk : absl::StatusCode::kUnknown;
}

// Constant aggregates: the generic space is recognised by this address, and the unknown space is
// what ResolveErrorSpace falls back to.
constexpr ErrorSpace kGenericSpace = {&GenericName, &GenericCodeText, &GenericCanonical};
constexpr ErrorSpace kUnknownSpace = {&UnknownName, &UnknownCodeText, &UnknownCanonical};

// ---------------------------------------------------------------------------
// The registry. Getters queue until the first look-up, which builds the main
// map once and publishes it; from then on the main map is only read, without
// a lock. Later registrations go to the late map, read under a reader lock.

using SpaceMap = absl::flat_hash_map<absl::string_view, const ErrorSpace*>;

ABSL_CONST_INIT absl::Mutex g_registry_mu(absl::kConstInit);
// Holds getters not yet called, so a registration made before the first look-up runs no getter.
std::vector<ErrorSpaceGetter>* g_pending ABSL_GUARDED_BY(g_registry_mu) = nullptr;
SpaceMap* g_late ABSL_GUARDED_BY(g_registry_mu) = nullptr;
// Once non-null it is never replaced, which lets FindErrorSpace read it with an acquire load and
// no lock.
std::atomic<const SpaceMap*> g_main{nullptr};

const SpaceMap* BuildMainMap() {
  absl::MutexLock lock(&g_registry_mu);
  // Rechecked under the lock: another thread may have built the map after the caller's lock-free
  // load, and building again would publish a map without the already drained getters.
  if (const SpaceMap* built = g_main.load(std::memory_order_acquire)) return built;
  auto* map = new SpaceMap();
  if (g_pending != nullptr) {
    map->reserve(g_pending->size());
    for (ErrorSpaceGetter getter : *g_pending) {
      // Getters run here, at the first look-up, in registration order; a later entry with the same
      // name overwrites an earlier one.
      const ErrorSpace* space = getter();
      const absl::string_view name = space->SpaceName();
      // FindErrorSpace answers "generic" directly, so it is kept out of the map.
      if (name == "generic") continue;
      (*map)[name] = space;
    }
    // The queue is freed once drained; from now on RegisterErrorSpace sees g_main set and writes
    // to the late map instead.
    delete g_pending;
    g_pending = nullptr;
  }
  // Release pairs with the acquire loads in FindErrorSpace and RegisterErrorSpace so readers see a
  // fully filled map.
  g_main.store(map, std::memory_order_release);
  return map;
}

// ---------------------------------------------------------------------------
// Making and reading statuses.

char* WriteVarint(uint32_t value, char* out) {
  // Seven bits per byte, low group first, with the high bit marking that more follow; for example
  // 300 writes 0xAC 0x02.
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

void AttachErrorSpacePayload(const ErrorSpace* space, int code, absl::Status* status) {
  // Generic statuses carry no error-space payload, and an OK absl::Status takes no payloads.
  if (space == &kGenericSpace || status->ok()) return;
  const absl::string_view name = space->SpaceName();
  // Two tag bytes plus two varints of at most five bytes each make the 12-byte overhead; a name
  // "file" needs 16 bytes and fits the 128-byte stack buffer, while names longer than 116 bytes
  // use the heap.
  const size_t needed = status_internal::kMaxErrorSpacePayloadOverhead + name.size();
  char stack_buffer[128];
  std::unique_ptr<char[]> heap_buffer;
  char* buffer = stack_buffer;
  if (needed > sizeof(stack_buffer)) {
    heap_buffer.reset(new char[needed]);
    buffer = heap_buffer.get();
  }
  const size_t size = status_internal::EncodeErrorSpacePayload(code, name, buffer);
  status->SetPayload(kErrorSpacePayloadUrl, absl::Cord(absl::string_view(buffer, size)));
}

// The core of MakeStatus and the rebuilds. `canonical`, when given, replaces
// the space's own mapping.
absl::Status MakeInSpace(const ErrorSpace* space, int code, absl::string_view message,
                         absl::optional<absl::StatusCode> canonical, SourceLocation location) {
  // Code 0 is success in every space, whatever the message or canonical override.
  if (code == 0) return absl::OkStatus();
  // Generic codes are canonical codes, so no payload is attached and the override is ignored.
  if (space == &kGenericSpace) {
    return status_library::MakeStatus(static_cast<absl::StatusCode>(code), message, location);
  }
  // StatusWithMessage passes the old status's canonical code here, so a code changed by
  // SetCanonicalCode survives the rebuild.
  absl::StatusCode mapped = canonical.has_value() ? *canonical : space->CanonicalCode(code);
  absl::Status status;
  if (mapped == absl::StatusCode::kOk) {
    // A failed status whose canonical code reads OK would pass for success.
    // It becomes UNKNOWN; message and payload still name the space and code.
    status = status_library::MakeStatus(absl::StatusCode::kUnknown, message, SourceLocation());
  } else {
    status = status_library::MakeStatus(mapped, message, location);
  }
  // The payload is what lets GetErrorSpaceAndCode recover the space and its own code later.
  AttachErrorSpacePayload(space, code, &status);
  return status;
}

absl::optional<status_internal::ParsedErrorSpacePayload> ParsePayloadCord(const absl::Cord& cord) {
  // A flat cord is parsed in place; a fragmented one is first copied into a contiguous string.
  if (absl::optional<absl::string_view> flat = cord.TryFlat(); flat.has_value()) {
    return status_internal::ParseErrorSpacePayload(*flat);
  }
  return status_internal::ParseErrorSpacePayload(std::string(cord));
}

// A name reference counts as generic by its text alone, without a registry look-up.
bool IsGenericRef(const ErrorSpaceRef& ref) {
  if (const auto* space = std::get_if<const ErrorSpace*>(&ref)) return *space == &kGenericSpace;
  return std::get<std::string>(ref) == "generic";
}

// The message set in single-line text with one trailing blank removed, or
// nullopt when the bytes do not parse.
absl::optional<std::string> MessageSetText(const absl::Cord& payload) {
  proto2::bridge::MessageSet set;
  // Bytes that fail to parse give nullopt, which StatusToString skips and PrintStatusPayload
  // returns as is.
  if (!set.ParseFromString(std::string(payload))) return absl::nullopt;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(set, &text);
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Runs during static initialisation: installs the payload printer and registers both built-in
// spaces; if no look-up has happened yet they are only queued.
[[maybe_unused]] const bool g_installed = [] {
  absl::status_internal::SetStatusPayloadPrinter(&PrintStatusPayload);
  RegisterErrorSpace(&GenericErrorSpace);
  RegisterErrorSpace(&UnknownErrorSpace);
  return true;
}();

}  // namespace

const ErrorSpace* GenericErrorSpace() { return &kGenericSpace; }
const ErrorSpace* UnknownErrorSpace() { return &kUnknownSpace; }

bool RegisterErrorSpace(ErrorSpaceGetter getter) {
  absl::MutexLock lock(&g_registry_mu);
  // Before the main map exists only the getter pointer is stored, so no getter runs during
  // registration.
  if (g_main.load(std::memory_order_acquire) == nullptr) {
    if (g_pending == nullptr) g_pending = new std::vector<ErrorSpaceGetter>();
    g_pending->push_back(getter);
    return true;
  }
  // After publication the getter runs at once; the held lock keeps the late map consistent against
  // concurrent registrations and readers.
  const ErrorSpace* space = getter();
  const absl::string_view name = space->SpaceName();
  if (name == "generic") return true;
  if (g_late == nullptr) g_late = new SpaceMap();
  (*g_late)[name] = space;
  return true;
}

const ErrorSpace* FindErrorSpace(absl::string_view name) {
  // Answered without touching the registry, even before any registration.
  if (name == "generic") return &kGenericSpace;
  const SpaceMap* main = g_main.load(std::memory_order_acquire);
  if (main == nullptr) main = BuildMainMap();
  // The main map is consulted first, so for a name present in both maps its entry wins over a late
  // registration.
  if (auto it = main->find(name); it != main->end()) return it->second;
  // Only names missing from the main map pay for the reader lock.
  absl::ReaderMutexLock lock(&g_registry_mu);
  if (g_late == nullptr) return nullptr;
  auto it = g_late->find(name);
  return it == g_late->end() ? nullptr : it->second;
}

const ErrorSpace* ResolveErrorSpace(const ErrorSpaceRef& ref) {
  if (const auto* space = std::get_if<const ErrorSpace*>(&ref)) {
    // A null pointer resolves like an unregistered name, so the result is never null.
    return *space != nullptr ? *space : &kUnknownSpace;
  }
  const ErrorSpace* found = FindErrorSpace(std::get<std::string>(ref));
  return found != nullptr ? found : &kUnknownSpace;
}

absl::Status ErrorSpace::MakeStatus(const ErrorSpace* space, int code, absl::string_view message,
                                    SourceLocation location) {
  return MakeInSpace(space, code, message, absl::nullopt, location);
}

absl::Status ErrorSpace::MakeStatusWithPayload(const ErrorSpace* space, int code,
                                               absl::string_view message,
                                               const proto2::bridge::MessageSet* message_set,
                                               SourceLocation location) {
  absl::Status status = MakeInSpace(space, code, message, absl::nullopt, location);
  // An OK result, as for code 0, gets no message set; an empty but non-null set is still attached
  // to a failure.
  if (message_set != nullptr && !status.ok()) {
    status.SetPayload(kMessageSetPayloadUrl, absl::Cord(message_set->SerializeAsString()));
  }
  return status;
}

std::pair<ErrorSpaceRef, int> GetErrorSpaceAndCode(const absl::Status& status) {
  // The raw code: a generic status may hold a code outside 0 to 16, which
  // code() would report as UNKNOWN.
  const int canonical = status.raw_code();
  // Without a heap record the status is reported as generic with its raw code, and no payload is
  // looked up.
  if (!status_library::HasHeapRecord(status)) return {&kGenericSpace, canonical};
  if (absl::optional<absl::Cord> payload = status.GetPayload(kErrorSpacePayloadUrl)) {
    // A missing or malformed payload falls through to the generic answer below.
    if (auto parsed = ParsePayloadCord(*payload)) {
      return {std::move(parsed->space), parsed->code};
    }
  }
  return {&kGenericSpace, canonical};
}

void CopyStatusPayloads(const absl::Status& from, absl::Status* to) {
  if (to->ok()) return;
  from.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    // The error-space payload is skipped so the target keeps its own space and code; private URLs
    // are not copied either.
    if (url == kErrorSpacePayloadUrl || status_library::IsPrivatePayloadUrl(url)) return;
    to->SetPayload(url, payload);
  });
  // The source's trace comes first and the target's own trace is appended after it.
  if (absl::optional<absl::Cord> trace = status_library::StackTrace(from)) {
    if (absl::optional<absl::Cord> own = status_library::StackTrace(*to)) trace->Append(*own);
    status_library::SetStackTrace(to, *trace);
  }
}

absl::Status StatusWithErrorSpace(const absl::Status& status, const ErrorSpace* space, int code) {
  // An empty location is passed here; the old status's recorded locations are copied below
  // instead.
  absl::Status result = MakeInSpace(space, code, status.message(), absl::nullopt, SourceLocation());
  CopyStatusPayloads(status, &result);
  status_library::CopySourceLocations(status, &result);
  return result;
}

absl::Status StatusWithMessage(const absl::Status& status, absl::string_view message) {
  // Space and code come from the payload, the canonical code from the old raw code; for a generic
  // status the code is the raw code and MakeInSpace rebuilds it directly.
  auto [ref, code] = GetErrorSpaceAndCode(status);
  absl::Status result = MakeInSpace(ResolveErrorSpace(ref), code, message,
                                    status_internal::MapToCanonical(status.raw_code()),
                                    SourceLocation());
  CopyStatusPayloads(status, &result);
  status_library::CopySourceLocations(status, &result);
  return result;
}

absl::Status AnnotateStatus(const absl::Status& status, absl::string_view extra) {
  if (status.ok() || extra.empty()) return status;
  const absl::string_view old = status.message();  // a moved-from status reads as its text
  // For example "open failed" annotated with "while reading" becomes "open failed; while reading".
  if (old.empty()) return StatusWithMessage(status, extra);
  return StatusWithMessage(status, absl::StrCat(old, "; ", extra));
}

void SetCanonicalCode(absl::StatusCode canonical, absl::Status* status) {
  // Already matching: no rebuild, so payloads and locations stay untouched.
  if (status_internal::MapToCanonical(status->raw_code()) == canonical) return;
  auto [ref, code] = GetErrorSpaceAndCode(*status);
  // In the generic space the code is the canonical code, so changing it would change the code
  // itself.
  if (IsGenericRef(ref)) return;
  if (canonical == absl::StatusCode::kOk) {
    // Passing OK asks for the space's own mapping of its code.
    canonical = ResolveErrorSpace(ref)->CanonicalCode(code);
    // As in MakeStatus: a failure never reads as OK.
    if (canonical == absl::StatusCode::kOk) canonical = absl::StatusCode::kUnknown;
  }
  absl::Status result = status_library::MakeStatus(canonical, status->message(), SourceLocation());
  // Every payload, the error-space payload, the stack trace and the
  // recorded locations included.
  status->ForEachPayload(
      [&](absl::string_view url, const absl::Cord& payload) { result.SetPayload(url, payload); });
  *status = std::move(result);
}

std::string StatusToString(const absl::Status& status) {
  if (status.ok()) return "OK";
  auto [ref, code] = GetErrorSpaceAndCode(status);
  const ErrorSpace* space = ResolveErrorSpace(ref);
  // A generic NOT_FOUND status with message "missing" prints "generic::NOT_FOUND: missing"; a
  // payload naming an unregistered space prints through UnknownErrorSpace, such as
  // "UnknownErrorSpace::UNKNOWN (code=3): ...".
  std::string text = absl::StrCat(space->SpaceName(), "::", space->CodeToString(code), ": ",
                                  status.message());
  if (absl::optional<absl::Cord> set = status.GetPayload(kMessageSetPayloadUrl)) {
    // A message set that does not parse is left out without notice.
    if (absl::optional<std::string> set_text = MessageSetText(*set)) {
      absl::StrAppend(&text, " ", *set_text);
    }
  }
  status_library::ForEachPublicPayload(status, [&](absl::string_view url, const absl::Cord& payload) {
    // Both were rendered above, so only the other public payloads are appended as escaped bytes.
    if (url == kErrorSpacePayloadUrl || url == kMessageSetPayloadUrl) return;
    absl::StrAppend(&text, " [", url, "='", absl::CHexEscape(std::string(payload)), "']");
  });
  text += status_library::StackTraceText(status);
  return text;
}

bool HasMessageSetPayload(const absl::Status& status) {
  return status.GetPayload(kMessageSetPayloadUrl).has_value();
}

proto2::bridge::MessageSet GetStatusMessageSet(const absl::Status& status) {
  proto2::bridge::MessageSet set;
  // An OK status yields an empty set without looking at payloads.
  if (status.ok()) return set;
  if (absl::optional<absl::Cord> payload = status.GetPayload(kMessageSetPayloadUrl)) {
    // A failed parse may leave fields partly filled, so the set is cleared to keep the
    // empty-on-failure rule.
    if (!set.ParseFromString(std::string(*payload))) set.Clear();
  }
  return set;
}

absl::optional<std::string> PrintStatusPayload(absl::string_view url, const absl::Cord& payload) {
  if (url == kErrorSpacePayloadUrl) {
    auto parsed = ParsePayloadCord(payload);
    // A malformed payload gives nullopt, the same answer as an unrecognised URL.
    if (!parsed.has_value()) return absl::nullopt;
    // Resolved through the registry, so a space registered after the status was made still prints
    // by its own name.
    const ErrorSpace* space = ResolveErrorSpace(parsed->space);
    return absl::StrCat(space->SpaceName(), "::", space->CodeToString(parsed->code));
  }
  if (url == kMessageSetPayloadUrl) return MessageSetText(payload);
  return absl::nullopt;
}

bool String2Priority(absl::string_view text, Priority* priority) {
  // Case-sensitive comparisons, so "Assured" or " assured" return false.
  if (text == "assured") {
    *priority = kPriorityAssured;
  } else if (text == "expedited") {
    *priority = kPriorityExpedited;
  } else if (text == "besteffort") {
    *priority = kPriorityBestEffort;
  } else {
    return false;
  }
  return true;
}

namespace status_internal {

size_t EncodeErrorSpacePayload(int code, absl::string_view space, char* out) {
  char* p = out;
  *p++ = 0x08;
  // A negative code goes through its unsigned 32-bit form; -1 becomes ff ff ff ff 0f, five bytes,
  // which ParseErrorSpacePayload turns back into -1.
  p = WriteVarint(static_cast<uint32_t>(code), p);
  *p++ = 0x12;
  p = WriteVarint(static_cast<uint32_t>(space.size()), p);
  // The guard keeps memcpy from being called with an empty view's data pointer, which may be null.
  if (!space.empty()) std::memcpy(p, space.data(), space.size());
  p += space.size();
  return static_cast<size_t>(p - out);
}

namespace {
// A varint of at most five bytes whose fifth byte is at most 15.
bool ReadVarint32(absl::string_view bytes, size_t* pos, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    // Running out of bytes in the middle of a varint fails.
    if (*pos >= bytes.size()) return false;
    const uint8_t byte = static_cast<uint8_t>(bytes[(*pos)++]);
    // The fifth byte supplies bits 28 to 31 only, so a value above 15 would either overflow 32
    // bits or set the continuation bit; both are rejected.
    if (i == 4) {
      if (byte > 15) return false;
      *value = result | (static_cast<uint32_t>(byte) << 28);
      return true;
    }
    result |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
    // A clear high bit ends the varint before five bytes.
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}
}  // namespace

absl::optional<ParsedErrorSpacePayload> ParseErrorSpacePayload(absl::string_view bytes) {
  // An empty payload has neither field and fails early.
  if (bytes.empty()) return absl::nullopt;
  bool have_code = false;
  bool have_space = false;
  ParsedErrorSpacePayload result{0, std::string()};
  absl::string_view space;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t tag = static_cast<uint8_t>(bytes[pos++]);
    uint32_t value = 0;
    if (tag == 0x08) {
      if (!ReadVarint32(bytes, &pos, &value)) return absl::nullopt;
      result.code = static_cast<int>(value);
      have_code = true;
    } else if (tag == 0x12) {
      if (!ReadVarint32(bytes, &pos, &value)) return absl::nullopt;
      // Compared against the remaining length rather than computing pos + value, which cannot
      // overflow since pos never exceeds the size.
      if (value > bytes.size() - pos) return absl::nullopt;
      space = bytes.substr(pos, value);
      pos += value;
      have_space = true;
    } else {
      // Any other tag, other protobuf fields included, rejects the whole payload.
      return absl::nullopt;
    }
  }
  if (!have_code || !have_space) return absl::nullopt;
  // The name is copied only once both fields are known good; with repeated fields the last name
  // seen wins.
  result.space.assign(space.data(), space.size());
  return result;
}

}  // namespace status_internal
}  // namespace util
