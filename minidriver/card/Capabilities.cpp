// Capabilities are answered inline; this unit anchors the library.
#include "minidriver/card/Capabilities.h"
