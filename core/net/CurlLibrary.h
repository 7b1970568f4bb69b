// libcurl, loaded on the first transfer (SharedLibrary.h says why): the
// functions that Http.cpp uses, with libcurl's own prototypes. Only the net
// layer's own files include this.
#pragma once

#include "SharedLibrary.h"
#include "Status.h"

#include <curl/curl.h>

// Every function the net layer uses, named once.
#define MORV_CURL_FUNCTIONS(FUNCTION)                                                                        \
  FUNCTION(global_init) FUNCTION(easy_init) FUNCTION(easy_cleanup) FUNCTION(easy_setopt) FUNCTION(easy_getinfo) \
  FUNCTION(easy_strerror) FUNCTION(free) FUNCTION(multi_init) FUNCTION(multi_cleanup) FUNCTION(multi_add_handle)  \
  FUNCTION(multi_remove_handle) FUNCTION(multi_perform) FUNCTION(multi_info_read) FUNCTION(multi_poll)           \
  FUNCTION(slist_append) FUNCTION(slist_free_all) FUNCTION(url) FUNCTION(url_cleanup) FUNCTION(url_set)          \
  FUNCTION(url_get) FUNCTION(multi_setopt) FUNCTION(share_init) FUNCTION(share_setopt) FUNCTION(share_cleanup)

#define MORV_LIBRARY_PREFIX curl_
struct CurlLibrary {
  MORV_LIBRARY_TABLE(MORV_CURL_FUNCTIONS)
};
#undef MORV_LIBRARY_PREFIX

// Loads and initialises libcurl once per process (curl_global_init), on
// the first call from any thread; later calls return at once. A failure
// (the library or one of its functions missing) is kept and returned by
// every call, naming what is missing.
Status loadCurl();

// The loaded library. Only after loadCurl() returned Ok.
const CurlLibrary& curl();
