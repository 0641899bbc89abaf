// libcurl for the back ends that speak HTTP (S3 and B2, the rclone daemon),
// loaded when one of them first makes a request. Linked into the program it
// would pull some thirty shared libraries into every run, local ones too,
// and their loading was most of the start-up time.
#pragma once

#include <curl/curl.h>

namespace vesk::store {

struct CurlLib {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_mime_init) mime_init;
    decltype(&::curl_mime_free) mime_free;
    decltype(&::curl_mime_addpart) mime_addpart;
    decltype(&::curl_mime_name) mime_name;
    decltype(&::curl_mime_filename) mime_filename;
    decltype(&::curl_mime_type) mime_type;
    decltype(&::curl_mime_data_cb) mime_data_cb;
};

// The loaded and globally initialised library (once per process). When it
// cannot be loaded: BackendError "cannot load libcurl (...): ..." on every call.
const CurlLib& curl_lib();

}  // namespace vesk::store
