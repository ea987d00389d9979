#include "file/base/fileops.h"

#include <memory>
#include <string>

namespace file {

const Options& Defaults() {
  // Built under the function-local static's one-time guard; leaked on purpose
  // so that file calls made while the process exits still find it.
  static const Options* const defaults = new Options;
  return *defaults;
}

namespace internal {
namespace {

Presets* BuildPresets() {
  auto* presets = new Presets;
  presets->overwrite.mutable_rename_options()->set_overwrite(true);
  presets->overwrite.mutable_copy()->set_overwrite(true);
  presets->allow_partial_reads.mutable_read()->set_allow_partial_reads(true);
  presets->allow_partial_writes.mutable_write()->set_allow_partial_writes(true);
  presets->flush_from_machine.mutable_flush()->set_flush_type(
      tech::file::FlushOptions::FROM_MACHINE);
  presets->close_immutable.mutable_close()->set_mutability(tech::file::CloseOptions::IMMUTABLE);
  presets->strict_match.mutable_match()->set_match_strict(true);
  presets->immutable_stat.set_immutable(true);
  return presets;
}

}  // namespace

const Presets& GetPresets() {
  static const Presets* const presets = BuildPresets();
  return *presets;
}

}  // namespace internal

const Options& AllowPartialReadsOptions() { return internal::GetPresets().allow_partial_reads; }

const Options& FlushFromMachineOptions() { return internal::GetPresets().flush_from_machine; }

namespace {

// Created by the thread's first SetBulkItemContext; the thread_local owner
// frees it when the thread ends.
thread_local std::unique_ptr<std::string> bulk_item_context;

}  // namespace

void SetBulkItemContext(absl::string_view context) {
  if (bulk_item_context == nullptr) {
    bulk_item_context = std::make_unique<std::string>(context);
  } else {
    bulk_item_context->assign(context.data(), context.size());
  }
}

std::string GetBulkItemContext() {
  return bulk_item_context == nullptr ? std::string() : *bulk_item_context;
}

}  // namespace file
