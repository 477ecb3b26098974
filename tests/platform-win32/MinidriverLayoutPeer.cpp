// The peer side of the layout comparison: mingw-w64's own minidriver declarations, compiled apart from
// ours (the two declare the same names).
#include <windows.h>
// cardmod.h needs the types of windows.h.
#include <cardmod.h>

#include "tests/platform-win32/MinidriverLayout.h"

#define TESSEL_PEER_MEMBER(record, member) {#record "::" #member, offsetof(record, member)},
#define TESSEL_PEER_RECORD(record) {"sizeof " #record, sizeof(record)},

const MinidriverLayoutEntry kPeerMinidriverLayout[] = {TESSEL_MINIDRIVER_MEMBERS(TESSEL_PEER_MEMBER)
                                                           TESSEL_MINIDRIVER_RECORDS(TESSEL_PEER_RECORD){nullptr, 0}};
