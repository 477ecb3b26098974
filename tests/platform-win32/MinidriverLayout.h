// The layout entries compared by MinidriverLayoutTest (the list itself: MinidriverLayout.inc).
#pragma once

#include <cstddef>

struct MinidriverLayoutEntry
{
    const char* name;
    std::size_t value;
};

/// The offsets and sizes as the peer declaration (mingw-w64's cardmod.h) gives them, ending with a null name.
extern const MinidriverLayoutEntry kPeerMinidriverLayout[];
