// The context of an open filter: zero-filled from non-paged pool, kept in
// the filter's object bag (which frees it after Close) and made the filter's
// context. PASSIVE_LEVEL, from a filter's Create.
#pragma once

#include <cstring>

#include "Ks.h"
#include "KsAdapter.h"

template <class Context>
NTSTATUS AttachFilterContext(PKSFILTER filter, PFNKSFREE free, Context** out) {
  *out = nullptr;
  auto* context = static_cast<Context*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Context), KsAdapter::kTag));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(context), 0, sizeof(Context));
  context->filter = filter;
  KsAcquireControl(filter);
  const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, free);
  KsReleaseControl(filter);
  if (!NT_SUCCESS(status)) {
    free(context);
    return status;
  }
  filter->Context = context;
  *out = context;
  return STATUS_SUCCESS;
}
