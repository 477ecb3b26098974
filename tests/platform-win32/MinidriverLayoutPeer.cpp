// The peer side of the layout comparison: mingw-w64's own minidriver declarations, compiled apart from
// ours (the two declare the same names).
#include <windows.h>
// cardmod.h needs the types of windows.h.
#include <cardmod.h>

#include "tests/platform-win32/MinidriverLayout.h"

const MinidriverLayoutEntry kPeerMinidriverLayout[] = {
#define MEMBER(record, member) {#record "::" #member, offsetof(record, member)},
#define RECORD(record) {"sizeof " #record, sizeof(record)},
#include "tests/platform-win32/MinidriverLayout.inc"
#undef MEMBER
#undef RECORD
    {nullptr, 0}};
