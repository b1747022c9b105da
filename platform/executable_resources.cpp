/*
 * Off Windows, answers the system's resource calls from the table of embedded resources that the
 * build linked in: FindResourceA returns the address of the matching table entry as the HRSRC,
 * LoadResource turns that entry into its byte pointer, LockResource hands the pointer back
 * unchanged, and SizeofResource reads the entry's size. A null handle gives null or 0 at every
 * later step.
 */
#include "platform/executable_resources.h"

#ifndef _WIN32

#include <cstring>

#include "resources/embedded_resources.h"

namespace {

const vkt3::EmbeddedResource* FromHandle(HRSRC resource) {
    return reinterpret_cast<const vkt3::EmbeddedResource*>(resource);
}

}  // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    // Only the program's own module holds resources, and only integer ids are used.
    if (module != nullptr || type == nullptr || IS_INTRESOURCE(type) || !IS_INTRESOURCE(name)) {
        return nullptr;
    }
    // IS_INTRESOURCE has passed, so the pointer's value is itself the id.
    const int id = static_cast<int>(reinterpret_cast<std::uintptr_t>(name));
    for (std::size_t i = 0; i < vkt3::kEmbeddedResourceCount; ++i) {
        const vkt3::EmbeddedResource& entry = vkt3::kEmbeddedResources[i];
        // Types are compared as text; a type given as an integer was already refused above.
        if (entry.id == id && std::strcmp(entry.type, type) == 0) {
            return reinterpret_cast<HRSRC>(const_cast<vkt3::EmbeddedResource*>(&entry));
        }
    }
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    return resource == nullptr ? nullptr : const_cast<std::uint8_t*>(FromHandle(resource)->bytes);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource == nullptr ? 0 : static_cast<DWORD>(FromHandle(resource)->size);
}

#endif
