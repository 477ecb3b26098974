// Fuzz target: "tessel.cfg" text through the configuration mapping, and localisation JSON through
// the catalogue with its lookups, the conversion check of its texts and the locale names.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "minidriver/settings/MinidriverXmlConfiguration.h"
#include "minidriver/ui/LanguageCodes.h"
#include "minidriver/ui/Localization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    tessel::minidriver::MinidriverXmlConfiguration configuration;
    configuration.registerMembers();
    if (xmls::loadFromXmlText(text, configuration)) {
        (void)configuration.LogPath.value();
        (void)configuration.LogLevel.value();
        (void)configuration.AllowUI.value();
        (void)configuration.ServiceAsUserApp.size();
    }

    (void)tessel::minidriver::languageIdFromCode(text);
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) {
        try {
            const tessel::minidriver::Localization catalogue(document);
            for (const auto& [language, table] : catalogue.tables()) {
                for (const auto& entry : table) (void)catalogue.getText(entry.first, language);
            }
        } catch (const std::exception&) {
            // a catalogue that does not build is refused: the built-in texts stay
        }
    }
    std::wstring wide(text.begin(), text.end()), signature;
    (void)tessel::minidriver::Localization::conversionSpecifiers(wide, signature);
    return 0;
}
