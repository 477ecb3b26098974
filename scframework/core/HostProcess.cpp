// Host-process recognition from the executable path and, for allow-listed applications, its digest.
#include "scframework/core/HostProcess.h"

#include <memory>
#include <mutex>

#include "platform/Process.h"
#include "platform/Text.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"

namespace scframework::core {

namespace {

// Made on first use: the attach handler sets the source while the library's start-up may not yet have
// reached this file's initialisers.
struct PolicySourceSlot
{
    // Guards source, which one thread may set while another copies it out in isServiceAsUserApp.
    std::mutex mutex;
    ServiceAsUserAppPolicySource source;
};

PolicySourceSlot& policySlot()
{
    static PolicySourceSlot slot;
    return slot;
}

HostFacts currentFacts()
{
    HostFacts facts;
    facts.path = platform::processPath();
    // The Linux stand-in has no Windows system programs: no folders, so no privileged host there.
    facts.systemFolders = platform::systemFolders();
    return facts;
}

/// ASCII lower case with every separator written as a backslash, without a trailing separator.
std::wstring normalise(const std::wstring& path)
{
    // For example, "C:/Windows/System32/" becomes "c:\windows\system32". Letters outside A to Z
    // pass unchanged, so they must match exactly. The trimming stops at one character, so a lone
    // separator survives.
    std::wstring out(path);
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c == L'/') c = L'\\';
    }
    while (out.size() > 1 && out.back() == L'\\') out.pop_back();
    return out;
}

/// The lower-cased narrow form used for the name tests of the allow-list (UTF-8, separators as '\').
std::string narrowLower(const std::wstring& path)
{
    return wstringToUtf8(normalise(path));
}

// The names must stay in lower case, because matchesHost compares them with an already normalised
// path.
const wchar_t* fileNameOf(HostKind kind)
{
    switch (kind) {
        case HostKind::Lsass:
            return L"lsass.exe";
        case HostKind::Svchost:
            return L"svchost.exe";
        case HostKind::TesselUI:
            return L"tessel-ui.exe";
        case HostKind::LogonUI:
            return L"logonui.exe";
        case HostKind::Consent:
            return L"consent.exe";
    }
    return L"";
}

// Each predicate owns one as a function-local static. The result is written only inside call_once,
// so every caller that gets past call_once sees the finished value. If the computation throws, the
// flag stays unset and the next call tries again.
struct Cached
{
    std::once_flag once;
    int result = 0;
};

int pathPredicate(Cached& cache, HostKind kind, const wchar_t* resultLine)
{
    Logger* logger = g_pLogger.get();
    std::call_once(cache.once, [&] {
        const HostFacts facts = currentFacts();
        logTrace(logger, L"GetModuleFileName return : '%hs'", wstringToUtf8(facts.path));
        cache.result = matchesHost(kind, facts) ? 1 : 0;
    });
    logTrace(logger, resultLine, cache.result);
    return cache.result;
}

}  // namespace

// A source set after isServiceAsUserApp has computed its answer changes nothing, since that answer
// is cached.
void setServiceAsUserAppPolicySource(ServiceAsUserAppPolicySource source)
{
    PolicySourceSlot& slot = policySlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.source = std::move(source);
}

bool matchesHost(HostKind kind, const HostFacts& facts)
{
    // An unreadable path says nothing about the host: it must not match anything.
    if (facts.path.empty()) return false;
    const std::wstring path = normalise(facts.path);
    const std::size_t sep = path.find_last_of(L'\\');
    const std::wstring name = sep == std::wstring::npos ? path : path.substr(sep + 1);
    if (name != fileNameOf(kind)) return false;
    // Decided before the folder is looked at, so a bare file name without any separator matches
    // too.
    if (kind == HostKind::TesselUI) return true;
    // A privileged host is the system's own program, which lives in a system folder and nowhere else.
    if (sep == std::wstring::npos) return false;
    // The whole folder is compared, not a prefix: with "c:\windows\system32" listed, a program in
    // "c:\windows\system32\sub" does not match.
    const std::wstring folder = path.substr(0, sep);
    for (const std::wstring& systemFolder : facts.systemFolders) {
        // Empty entries must be skipped: a path such as "\lsass.exe" leaves an empty folder, which
        // would equal an empty entry.
        if (!systemFolder.empty() && normalise(systemFolder) == folder) return true;
    }
    return false;
}

bool matchesServiceAsUserApp(const HostFacts& facts, const std::optional<ServiceAsUserAppPolicy>& policy,
                             Logger* logger)
{
    if (facts.path.empty()) return false;
    const std::string path = narrowLower(facts.path);
    if (path.find("\\lsass.exe") != std::string::npos || path.find("\\svchost.exe") != std::string::npos) {
        return false;
    }
    if (!policy || !policy->enableSso) return false;

    for (const auto& [name, sha] : policy->apps) {
        logTrace(logger, L"listServiceAsUserApp : FileName : '%hs' ; SHA : '%hs'", name, sha);
    }
    // The path is already in lower case, so the entry is lowered to meet it. The leading backslash
    // ties the match to the start of a path component: "app.exe" is not found in "c:\x\myapp.exe".
    auto nameMatches = [&path](const std::string& name) {
        return path.find("\\" + toLower(name)) != std::string::npos;
    };
    // This first pass only looks for a name match, so the executable is not read and hashed when
    // no usable entry names it.
    bool anyName = false;
    for (const auto& [name, sha] : policy->apps) {
        if (name.empty() || sha.empty()) continue;
        if (nameMatches(name)) {
            anyName = true;
            break;
        }
    }
    if (!anyName) return false;

    std::vector<unsigned char> digest;
    // The function is tested before the call because calling an empty std::function throws. A
    // digest that cannot be computed refuses the host.
    if (!policy->digestFile || !policy->digestFile(facts.path, digest)) {
        logTrace(logger, L"listServiceAsUserApp => Error to read file");
        return false;
    }
    // The search goes on after a digest mismatch, so several entries may carry the same name with
    // different digests, and one equal digest is enough.
    for (const auto& [name, sha] : policy->apps) {
        if (name.empty() || sha.empty() || !nameMatches(name)) continue;
        const IntBuffer<unsigned char> expected{std::string(sha)};
        logTrace(logger, L"listServiceAsUserApp : FileName : '%hs' match OK => checking SHA '%hs'", name,
                 intBufferToHex(expected));
        // Sizes are compared first because constantTimeEqual reads digest.size() bytes from both
        // sides. The empty test matters as well: text that does not decode gives an empty buffer,
        // which would otherwise equal an empty digest.
        if (expected.size() == digest.size() && !expected.empty() &&
            constantTimeEqual(expected.data(), digest.data(), digest.size())) {
            return true;
        }
    }
    return false;
}

int isLsassProcess()
{
    static Cached cache;
    return pathPredicate(cache, HostKind::Lsass, L"isLsassProcess return : %d");
}

int isSvchostProcess()
{
    static Cached cache;
    return pathPredicate(cache, HostKind::Svchost, L"isSvchostProcess return : %d");
}

int isTesselUIProcess()
{
    static Cached cache;
    return pathPredicate(cache, HostKind::TesselUI, L"isTesselUIProcess return : %d");
}

int isLogonUIProcess()
{
    static Cached cache;
    return pathPredicate(cache, HostKind::LogonUI, L"isLogonUIProcess return : %d");
}

int isConsentProcess()
{
    static Cached cache;
    return pathPredicate(cache, HostKind::Consent, L"isConsentProcess return : %d");
}

int isServiceAsUserApp()
{
    static Cached cache;
    Logger* logger = g_pLogger.get();
    // The policy source runs inside this call_once, so it must not call isServiceAsUserApp itself:
    // the nested call would wait on the same flag.
    std::call_once(cache.once, [&] {
        const HostFacts facts = currentFacts();
        logTrace(logger, L"GetModuleFileName return : '%hs'", wstringToUtf8(facts.path));
        std::optional<ServiceAsUserAppPolicy> policy;
        {
            ServiceAsUserAppPolicySource source;
            {
                PolicySourceSlot& slot = policySlot();
                std::lock_guard<std::mutex> lock(slot.mutex);
                // Copied under the lock and called after it is released, so a slow source does not
                // block the setter, and a source that calls the setter does not deadlock.
                source = slot.source;
            }
            // Without a source the policy stays empty, and the resulting 0 is cached for good.
            if (source) policy = source();
        }
        cache.result = matchesServiceAsUserApp(facts, policy, logger) ? 1 : 0;
    });
    logTrace(logger, L"isServiceAsUserApp return : %d", cache.result);
    return cache.result;
}

}  // namespace scframework::core
