// libcurl, loaded when it is first used rather than with the program: the library and the score of
// libraries it needs in turn (TLS, LDAP, SSH, IDN, HTTP/2...) would otherwise be mapped and relocated at
// every start, before the window's first frame, though nothing at start makes a request.
//
// The program calls libcurl's functions by their own names; these definitions stand in for them and
// forward each call to the library, opened (dlopen) at the first call of any of them. Where it cannot
// be opened every call fails as libcurl fails it (a null handle, CURLE_FAILED_INIT), and the reason is
// on standard error once.

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include <curl/curl.h>

namespace {

struct CurlLibrary {
    void* library = nullptr;
#define TOVALIN_CURL_FUNCTIONS(X)                                                                     \
    X(curl_global_init, CURLcode (*)(long))                                                           \
    X(curl_global_cleanup, void (*)())                                                                \
    X(curl_free, void (*)(void*))                                                                     \
    X(curl_easy_init, CURL* (*)())                                                                    \
    X(curl_easy_setopt, CURLcode (*)(CURL*, CURLoption, ...))                                         \
    X(curl_easy_getinfo, CURLcode (*)(CURL*, CURLINFO, ...))                                          \
    X(curl_easy_perform, CURLcode (*)(CURL*))                                                         \
    X(curl_easy_reset, void (*)(CURL*))                                                               \
    X(curl_easy_cleanup, void (*)(CURL*))                                                             \
    X(curl_easy_strerror, const char* (*)(CURLcode))                                                  \
    X(curl_slist_append, curl_slist* (*)(curl_slist*, const char*))                                   \
    X(curl_slist_free_all, void (*)(curl_slist*))                                                     \
    X(curl_multi_init, CURLM* (*)())                                                                  \
    X(curl_multi_setopt, CURLMcode (*)(CURLM*, CURLMoption, ...))                                     \
    X(curl_multi_add_handle, CURLMcode (*)(CURLM*, CURL*))                                            \
    X(curl_multi_remove_handle, CURLMcode (*)(CURLM*, CURL*))                                         \
    X(curl_multi_socket_action, CURLMcode (*)(CURLM*, curl_socket_t, int, int*))                      \
    X(curl_multi_perform, CURLMcode (*)(CURLM*, int*))                                                \
    X(curl_multi_poll, CURLMcode (*)(CURLM*, curl_waitfd*, unsigned int, int, int*))                  \
    X(curl_multi_info_read, CURLMsg* (*)(CURLM*, int*))                                               \
    X(curl_multi_cleanup, CURLMcode (*)(CURLM*))                                                      \
    X(curl_multi_strerror, const char* (*)(CURLMcode))                                                \
    X(curl_url, CURLU* (*)())                                                                         \
    X(curl_url_set, CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int))                      \
    X(curl_url_get, CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int))                     \
    X(curl_url_cleanup, void (*)(CURLU*))
#define TOVALIN_CURL_MEMBER(name, type) std::type_identity_t<type> name = nullptr;
    TOVALIN_CURL_FUNCTIONS(TOVALIN_CURL_MEMBER)
#undef TOVALIN_CURL_MEMBER
    bool ready = false;

    CurlLibrary() {
        library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "Cannot load libcurl: %s\n", ::dlerror());
            return;
        }
        bool all = true;
#define TOVALIN_CURL_LOOKUP(name, type)                                    \
    name = reinterpret_cast<type>(::dlsym(library, #name));                \
    if (!name) {                                                           \
        std::fprintf(stderr, "libcurl has no %s: %s\n", #name, ::dlerror()); \
        all = false;                                                       \
    }
        TOVALIN_CURL_FUNCTIONS(TOVALIN_CURL_LOOKUP)
#undef TOVALIN_CURL_LOOKUP
        ready = all;
    }
};

// Opened once, by the first caller (a function-local static: thread-safe), and never closed.
const CurlLibrary& curl_library() {
    static const CurlLibrary* const loaded = new CurlLibrary();
    return *loaded;
}

// A setopt's value is a long, a pointer (to data or to a function), a curl_off_t or a pointer to a
// blob, as the option's number says; it is passed on as what it is.
template <class Function, class Handle, class Option>
auto forward_option(Function function, Handle handle, Option option, va_list args) {
    const long kind = static_cast<long>(option);
    if (kind < CURLOPTTYPE_OBJECTPOINT) return function(handle, option, va_arg(args, long));
    if (kind >= CURLOPTTYPE_OFF_T && kind < CURLOPTTYPE_BLOB) return function(handle, option, va_arg(args, curl_off_t));
    return function(handle, option, va_arg(args, void*));
}

}  // namespace

// libcurl's own declarations put an enumeration (an int) before the "...": va_start after it is what
// libcurl itself does, and what its callers pass.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return curl_library().ready ? curl_library().curl_global_init(flags) : CURLE_FAILED_INIT; }

void curl_global_cleanup() {
    if (curl_library().ready) curl_library().curl_global_cleanup();
}

void curl_free(void* p) {
    if (curl_library().ready) curl_library().curl_free(p);
}

CURL* curl_easy_init() { return curl_library().ready ? curl_library().curl_easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl_library().ready) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode rc = forward_option(curl_library().curl_easy_setopt, handle, option, args);
    va_end(args);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!curl_library().ready) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    // Every kind of information is written through a pointer.
    void* out = va_arg(args, void*);
    va_end(args);
    return curl_library().curl_easy_getinfo(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) { return curl_library().ready ? curl_library().curl_easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_reset(CURL* handle) {
    if (curl_library().ready) curl_library().curl_easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
    if (curl_library().ready) curl_library().curl_easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl_library().ready ? curl_library().curl_easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl_library().ready ? curl_library().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl_library().ready) curl_library().curl_slist_free_all(list);
}

CURLM* curl_multi_init() { return curl_library().ready ? curl_library().curl_multi_init() : nullptr; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    if (!curl_library().ready) return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    const CURLMcode rc = forward_option(curl_library().curl_multi_setopt, multi, option, args);
    va_end(args);
    return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return curl_library().ready ? curl_library().curl_multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return curl_library().ready ? curl_library().curl_multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
    return curl_library().ready ? curl_library().curl_multi_socket_action(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return curl_library().ready ? curl_library().curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
    return curl_library().ready ? curl_library().curl_multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return curl_library().ready ? curl_library().curl_multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) { return curl_library().ready ? curl_library().curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR; }

const char* curl_multi_strerror(CURLMcode code) {
    return curl_library().ready ? curl_library().curl_multi_strerror(code) : "libcurl could not be loaded";
}

CURLU* curl_url() { return curl_library().ready ? curl_library().curl_url() : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    return curl_library().ready ? curl_library().curl_url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    return curl_library().ready ? curl_library().curl_url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    if (curl_library().ready) curl_library().curl_url_cleanup(url);
}

}  // extern "C"
