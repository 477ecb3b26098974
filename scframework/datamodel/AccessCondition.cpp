// Constant access conditions and path comparison.
#include "scframework/datamodel/AccessCondition.h"

namespace scframework::datamodel {

// Initialised at compile time, which constinit enforces, so start-up code in other files can
// already use both constants.
constinit const AccessCondition AccessCondition::ALWAYS{AccessCondition::kEveryone, 0, 0};
constinit const AccessCondition AccessCondition::NEVER{AccessCondition::kNobody, 0, 0};

bool ObjectPath::equals(const ObjectPath& other) const
{
    if (id != other.id) return false;
    if (adfList.size() != other.adfList.size()) return false;
    auto a = adfList.begin();
    auto b = other.adfList.begin();
    // Testing one iterator is enough: the sizes are equal, so both lists end together. Component
    // order matters.
    for (; a != adfList.end(); ++a, ++b) {
        if (a->size() != b->size()) return false;
        if (*a != *b) return false;
    }
    return true;
}

}  // namespace scframework::datamodel
