/*
 * Keeps libcurl's function table and load status in one function-local static, whose
 * initialisation the language runs once even when threads race.
 */
#include "CurlLibrary.h"

namespace {

const LoadedLibrary<CurlLibrary>& loaded() {
  static const LoadedLibrary<CurlLibrary> once = [] {
    LoadedLibrary<CurlLibrary> result = loadLibrary<CurlLibrary>(MORV_LIBCURL_SONAME);
    // The table is called only after a good load, hence the order.
    if (result.status && result.functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      result.status = Status::Failure("libcurl could not be initialised");
    return result;
  }();
  return once;
}

}  // namespace

Status loadCurl() { return loaded().status; }

const CurlLibrary& curl() { return loaded().functions; }
