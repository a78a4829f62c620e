// open_count: how often a benchmark's roads open the photos and the data folder's files, and
// parse EXIF data: definitions here win over the shared libraries' for every caller in the
// process (the executable comes first in symbol lookup), so each call is counted and handed on.
// Never in the product. Include it in one source file of a benchmark only: it defines the C
// library's open calls. Counting runs while `open_count::on` is set; the prefixes name the
// photo folder and the data folder (each ending in '/').
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <exiv2/exiv2.hpp>

namespace open_count {

std::atomic<bool> on{false};
std::atomic<std::uint64_t> photo_opens{0}, thumb_opens{0}, exif_parses{0};
char photo_prefix[4096];
char thumb_prefix[4096];
// Opens by photo, and data-folder opens by kind (folder and file type), for the table.
std::mutex by_path_mutex;
std::unordered_map<std::string, int> by_photo;
std::map<std::string, std::uint64_t> by_kind;

// "quillmere/thumbnails/*.jpg", "quillmere/thumbnails/(temp)": where a data-folder file lies and what it is.
std::string kind_of(std::string_view rel) {
    const auto slash = rel.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::string kind(dir);
    if (!kind.empty()) kind += '/';
    if (name.starts_with('.') && name.find(".tmp") != std::string_view::npos) return kind + "(temp)";
    const auto dot = name.rfind('.');
    return kind + (dot == std::string_view::npos || dot == 0 ? std::string(name) : "*" + std::string(name.substr(dot)));
}

// Folder opens (the walk's directory reads) are no file opens and are left out.
void note(const char* path, int flags = 0) {
    if (!on.load(std::memory_order_relaxed) || path == nullptr || (flags & O_DIRECTORY)) return;
    const std::size_t photo_len = std::strlen(photo_prefix), thumb_len = std::strlen(thumb_prefix);
    if (std::strncmp(path, photo_prefix, photo_len) == 0) {
        ++photo_opens;
        std::lock_guard lock(by_path_mutex);
        ++by_photo[path];
    } else if (std::strncmp(path, thumb_prefix, thumb_len) == 0) {
        ++thumb_opens;
        const std::string kind = kind_of(path + thumb_len);
        std::lock_guard lock(by_path_mutex);
        ++by_kind[kind];
    }
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Forgets the counts (a benchmark that counts two roads one after the other).
void reset() {
    photo_opens = 0;
    thumb_opens = 0;
    exif_parses = 0;
    std::lock_guard lock(by_path_mutex);
    by_photo.clear();
    by_kind.clear();
}

}  // namespace open_count

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = open_count::mode_of(flags, args);
    va_end(args);
    open_count::note(path, flags);
    static auto real = open_count::next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = open_count::mode_of(flags, args);
    va_end(args);
    open_count::note(path, flags);
    static auto real = open_count::next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = open_count::mode_of(flags, args);
    va_end(args);
    open_count::note(path, flags);
    static auto real = open_count::next<int (*)(int, const char*, int, ...)>("openat");
    return real(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = open_count::mode_of(flags, args);
    va_end(args);
    open_count::note(path, flags);
    static auto real = open_count::next<int (*)(int, const char*, int, ...)>("openat64");
    return real(dir, path, flags, mode);
}
int __open_2(const char* path, int flags) {
    open_count::note(path, flags);
    static auto real = open_count::next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}
int __open64_2(const char* path, int flags) {
    open_count::note(path, flags);
    static auto real = open_count::next<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}
FILE* fopen(const char* path, const char* mode) {
    open_count::note(path);
    static auto real = open_count::next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    open_count::note(path);
    static auto real = open_count::next<FILE* (*)(const char*, const char*)>("fopen64");
    return real(path, mode);
}

}  // extern "C"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Every EXIF parse of the product reads bytes already in memory through this one entry.
Exiv2::Image::AutoPtr Exiv2::ImageFactory::open(const Exiv2::byte* data, long size) {
    if (open_count::on.load(std::memory_order_relaxed)) ++open_count::exif_parses;
    using Open = Exiv2::Image::AutoPtr (*)(const Exiv2::byte*, long);
    static auto real = open_count::next<Open>("_ZN5Exiv212ImageFactory4openEPKhl");
    return real(data, size);
}
#pragma GCC diagnostic pop
