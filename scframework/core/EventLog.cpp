// Event-source registration and warning events over the platform's event-log sink.
#include "scframework/core/EventLog.h"

#include "platform/EventLogSink.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace scframework::core {

ProcessObject<EventLog> g_pEventLog;

namespace {

constexpr std::size_t kMaxKeyPath = 520;  // wide characters, as the registration has always allowed
constexpr DWORD kTypesSupported = 7;      // error, warning and information

}  // namespace

std::wstring EventLog::registryKeyPath(const std::wstring& sourceName)
{
    return L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + sourceName;
}

// The message file is looked up beside this library, whose folder is the same for every host. The
// folder of the host program would differ from host to host (each rewriting the registration) and may
// be one where other users can place files.
std::wstring EventLog::messageFilePath()
{
    const std::wstring folder = platform::parentFolder(platform::modulePath(platform::ownModule()));
    if (folder.empty()) return {};
    const wchar_t separator = platform::pathSeparator();
    return folder + separator + L"DLLs" + separator + L"TolvEventMessage.dll";
}

EventLog::EventLog(const std::wstring& sourceName) : m_sourceName(sourceName)
{
    if (sourceName.empty()) return;
    const std::wstring key = registryKeyPath(sourceName);
    if (key.size() < kMaxKeyPath) {
        const std::wstring messageFile = messageFilePath();
        if (!messageFile.empty()) {
            const std::vector<unsigned char> text = platform::registryStringData(messageFile);
            if (!text.empty())
                platform::registrySetValue(HKEY_LOCAL_MACHINE, key, L"EventMessageFile", REG_SZ, text.data(),
                                           text.size());
        }
        const unsigned char types[4] = {static_cast<unsigned char>(kTypesSupported), 0, 0, 0};
        platform::registrySetValue(HKEY_LOCAL_MACHINE, key, L"TypesSupported", REG_DWORD, types, sizeof(types));
    }
    m_hEventSource = platform::EventLogSink::open(sourceName);
}

EventLog::~EventLog() = default;

bool EventLog::report(const wchar_t* message)
{
    if (!m_hEventSource || !message) return false;
    return m_hEventSource->reportWarning(message);
}

}  // namespace scframework::core
