#include "CurlLibrary.h"

#include "SharedLibrary.h"

namespace {

struct Loaded {
  CurlLibrary functions;
  Status status;
};

Status resolveAll(const SharedLibrary& library, CurlLibrary& f) {
  for (Status found : {library.Resolve("curl_global_init", f.global_init),
                       library.Resolve("curl_easy_init", f.easy_init),
                       library.Resolve("curl_easy_cleanup", f.easy_cleanup),
                       library.Resolve("curl_easy_setopt", f.easy_setopt),
                       library.Resolve("curl_easy_getinfo", f.easy_getinfo),
                       library.Resolve("curl_easy_strerror", f.easy_strerror),
                       library.Resolve("curl_free", f.free),
                       library.Resolve("curl_multi_init", f.multi_init),
                       library.Resolve("curl_multi_cleanup", f.multi_cleanup),
                       library.Resolve("curl_multi_add_handle", f.multi_add_handle),
                       library.Resolve("curl_multi_remove_handle", f.multi_remove_handle),
                       library.Resolve("curl_multi_perform", f.multi_perform),
                       library.Resolve("curl_multi_info_read", f.multi_info_read),
                       library.Resolve("curl_multi_poll", f.multi_poll),
                       library.Resolve("curl_slist_append", f.slist_append),
                       library.Resolve("curl_slist_free_all", f.slist_free_all),
                       library.Resolve("curl_url", f.url),
                       library.Resolve("curl_url_cleanup", f.url_cleanup),
                       library.Resolve("curl_url_set", f.url_set),
                       library.Resolve("curl_url_get", f.url_get)}) {
    if (!found) return found;
  }
  return Status::Ok();
}

const Loaded& loaded() {
  // Made once, by the first caller; others wait for it (a static's
  // initialisation is thread-safe).
  static const Loaded once = [] {
    Loaded result;
    SharedLibrary library;
    result.status = SharedLibrary::Open(MORV_LIBCURL_SONAME, library);
    if (result.status) result.status = resolveAll(library, result.functions);
    if (result.status && result.functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      result.status = Status::Failure("libcurl could not be initialised");
    return result;
  }();
  return once;
}

}  // namespace

Status loadCurl() { return loaded().status; }

const CurlLibrary& curl() { return loaded().functions; }
