// The session cache as a map, so that a test sees what a card service put there: adding keeps an entry that is
// already there, updating replaces it.
#pragma once

#include <map>
#include <string>

#include "scframework/card/CardService.h"

namespace cardtest {

struct MapCache
{
    std::map<std::string, scframework::card::ByteVector> entries;
    scframework::card::CardCacheCallbacks callbacks()
    {
        using scframework::card::ByteVector;
        scframework::card::CardCacheCallbacks c;
        c.remove = [this](const std::string& key) { entries.erase(key); };
        c.update = [this](const std::string& key, const ByteVector& value) { entries[key] = value; };
        c.add = [this](const std::string& key, const ByteVector& value) { entries.emplace(key, value); };
        c.get = [this](const std::string& key, ByteVector& out) {
            const auto it = entries.find(key);
            if (it == entries.end()) return false;
            out = it->second;
            return true;
        };
        return c;
    }
};

}  // namespace cardtest
