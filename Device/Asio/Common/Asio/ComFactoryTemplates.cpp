// The classes that this library creates.

#include "AsioComObject.h"
#include "AsioIds.h"
#include "ComClassFactory.h"

namespace {

constexpr ComFactoryTemplate kTemplates[] = {
    {.name = u"PellamASIO", .clsid = &CLSID_PellamAsio, .create = &AsioComObject::CreateInstance},
};

}  // namespace

std::span<const ComFactoryTemplate> ComFactoryTemplates() { return kTemplates; }
