// Builds without libeac: a scenario that asks for PACE is refused.
#include <nlohmann/json.hpp>

#include "tools/cardsim/SimPace.h"

namespace tessel::cardsim {

bool installPaceFromScenario(const std::string& scenarioText, SimCard&, std::string& error)
{
    const nlohmann::json root = nlohmann::json::parse(scenarioText, nullptr, false);
    if (root.is_object() && root.contains("pace")) {
        error = "this simulator was built without libeac: PACE is not available";
        return false;
    }
    return true;
}

}  // namespace tessel::cardsim
