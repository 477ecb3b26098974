// Version resource values and target file name of the two loader-shim deliverables: the build defines
// TESSEL_SHIM_TALMON for TalmonMinidriver64 (x64) and TESSEL_SHIM_VARESK for VareskMinidriver (x86).
// Plain preprocessor lines only, so that the resource compiler reads it too.
#pragma once

#if defined(TESSEL_SHIM_TALMON)
#define TESSEL_SHIM_TARGET_NAME "tessel-talmon-minidriver64"
#define TESSEL_SHIM_FILE_VERSION 1, 8, 0, 459
#define TESSEL_SHIM_FILE_VERSION_TEXT "1.8.0.459"
#define TESSEL_SHIM_PRODUCT_VERSION 4, 6, 1, 459
#define TESSEL_SHIM_PRODUCT_VERSION_TEXT "4.6.1"
#define TESSEL_SHIM_FILE_DESCRIPTION "Tessel Talmon Minidriver"
#define TESSEL_SHIM_COMPANY_NAME "Corvane"
#define TESSEL_SHIM_PRODUCT_NAME "Tessel Classic"
#elif defined(TESSEL_SHIM_VARESK)
// The same strings and numbers as the minidriver library it loads.
#include "minidriver/dll/MinidriverVersion.h"
#define TESSEL_SHIM_TARGET_NAME "tessel-varesk-minidriver"
#define TESSEL_SHIM_FILE_VERSION TESSEL_MD_FILE_VERSION
#define TESSEL_SHIM_FILE_VERSION_TEXT TESSEL_MD_FILE_VERSION_TEXT
#define TESSEL_SHIM_PRODUCT_VERSION TESSEL_MD_PRODUCT_VERSION
#define TESSEL_SHIM_PRODUCT_VERSION_TEXT TESSEL_MD_PRODUCT_VERSION_TEXT
#define TESSEL_SHIM_FILE_DESCRIPTION TESSEL_MD_FILE_DESCRIPTION
#define TESSEL_SHIM_COMPANY_NAME TESSEL_MD_COMPANY_NAME
#define TESSEL_SHIM_PRODUCT_NAME TESSEL_MD_PRODUCT_NAME
#else
#error "the build must define TESSEL_SHIM_TALMON or TESSEL_SHIM_VARESK"
#endif
