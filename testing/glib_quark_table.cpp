// Linked into every test program and into zerav-probe, which tests run (an
// object library, so that its constructor is always linked in); does
// something only under LeakSanitizer.
//
// GLib keeps its quarks (interned strings) in an array that it allocates in
// its own start-up, from its library constructor, with room for 2048. When
// a process makes more quarks than that (GStreamer's types, caps and
// elements come close to it on their own), GLib copies the array into a
// larger one and never frees the old one, on purpose: other threads may
// still read it without a lock. Nothing points to that first array any
// more, and LeakSanitizer reports it at exit as a direct leak of 16384
// bytes from g_malloc in _dl_init.
//
// At our start-up, which runs after GLib's, the array is still that first
// one. This finds it exactly (the pointer in GLib's data that leads to a
// heap block of that size whose slot of a quark made here holds the very
// string given to GLib) and tells LeakSanitizer it is not a leak. Any other
// allocation, of GLib or of ours, is still reported.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define REMOTE_GLIB_QUARK_TABLE 1
#endif
#endif

#ifdef REMOTE_GLIB_QUARK_TABLE

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// GLib's QUARK_BLOCK_SIZE: the first array holds this many string pointers.
constexpr std::size_t kFirstTableSlots = 2048;

constexpr char kProbe[] = "ombrix-test-quark-table-probe";

using QuarkFromStaticString = std::uint32_t (*)(const char*);

struct Search {
    const void* glib_symbol;  // an address inside libglib's text
    std::uint32_t probe;      // the quark of kProbe
    void* table = nullptr;
};

bool is_first_table(std::uintptr_t word, std::uint32_t probe) {
    const void* block = reinterpret_cast<const void*>(word);
    if (word == 0 || word % alignof(char*) != 0) return false;
    if (!__sanitizer_get_ownership(block)) return false;  // not the start of a live heap block
    if (__sanitizer_get_allocated_size(block) != kFirstTableSlots * sizeof(char*)) return false;
    return static_cast<const char* const*>(block)[probe] == kProbe;
}

int search_glib(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    const auto symbol = reinterpret_cast<std::uintptr_t>(search->glib_symbol);
    bool is_glib = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && symbol >= start && symbol < start + segment.p_memsz) is_glib = true;
    }
    if (!is_glib) return 0;
    // The writable segments: .data and .bss, where GLib's pointer to the array lives.
    for (int i = 0; i < info->dlpi_phnum && !search->table; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
        at = (at + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t) * sizeof(std::uintptr_t);
        const std::uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
        for (; at + sizeof(std::uintptr_t) <= end; at += sizeof(std::uintptr_t)) {
            std::uintptr_t word;
            std::memcpy(&word, reinterpret_cast<const void*>(at), sizeof word);
            if (is_first_table(word, search->probe)) {
                search->table = reinterpret_cast<void*>(word);
                break;
            }
        }
    }
    return 1;
}

__attribute__((constructor)) void keep_glib_quark_table() {
    // Only when GLib is part of the program; this never loads it.
    void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!glib) return;
    const auto quark = reinterpret_cast<QuarkFromStaticString>(::dlsym(glib, "g_quark_from_static_string"));
    if (quark) {
        Search search{reinterpret_cast<const void*>(quark), quark(kProbe)};
        if (search.probe < kFirstTableSlots) {
            ::dl_iterate_phdr(&search_glib, &search);
            if (search.table) __lsan_ignore_object(search.table);
        }
    }
    ::dlclose(glib);
}

}  // namespace

#endif
