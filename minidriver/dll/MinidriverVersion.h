// Version strings and numbers of the minidriver library: its version resource on Windows, the
// compiled-in version on Linux. Plain #define lines only, so that the resource compiler reads it too.
#pragma once

#define TESSEL_MD_FILE_VERSION 2, 14, 2, 813
#define TESSEL_MD_FILE_VERSION_TEXT "2.14.2.813"
#define TESSEL_MD_PRODUCT_VERSION 4, 7, 2, 813
#define TESSEL_MD_PRODUCT_VERSION_TEXT "4.7.2"
#define TESSEL_MD_COMPANY_NAME "Corvane"
#define TESSEL_MD_PRODUCT_NAME "Tessel Classic"
#define TESSEL_MD_FILE_DESCRIPTION "Tessel Varesk eID Minidriver"
