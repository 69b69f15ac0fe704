// The one place the classes that foundation/json/nlohmann.h declares are compiled.
#include "foundation/json/nlohmann.h"

CORVALT_NLOHMANN_TEMPLATES()
