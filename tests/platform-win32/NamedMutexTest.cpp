// The Windows named mutexes: creation and opening, recursion, time-outs, abandonment, the owner-only
// security descriptor, and refusal of a mutex that others can reach.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/NamedMutex.h"
#include "platform/StatusCodes.h"

namespace {

namespace pf = scframework::platform;
using Wait = pf::NamedMutex::WaitResult;

// Every test that needs a real mutex makes its name here from a base word and the process id, so
// that two runs in one session do not share an object: "basic" in process 1234 gives
// Local\tessel-test-basic-1234. Objects opened by one name stand for one kernel mutex, and
// ownership belongs to a thread, so contention shows only from a second thread, which is joined
// before its result is read. The last two tests go round the class, reading the descriptor through
// the native handle and creating a mutex with Win32 first.
std::string uniqueName(const char* base)
{
    return std::string("Local\\tessel-test-") + base + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Win32NamedMutex, CreateOpenAndRecursion)
{
    const std::string name = uniqueName("basic");
    DWORD error = 1;
    bool created = false;
    // This must come before the first creation: the name does not exist yet, and open without
    // create must not make it.
    EXPECT_EQ(pf::NamedMutex::open(name, false, &created, &error), nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    auto first = pf::NamedMutex::open(name, true, &created, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    // Success with an existing mutex still sets a nonzero error, so callers must judge by the
    // returned pointer and not by the error alone.
    auto second = pf::NamedMutex::open(name, true, &created, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto third = pf::NamedMutex::open(name, false, &created, &error);
    ASSERT_NE(third, nullptr);

    EXPECT_FALSE(first->release());  // not owned
    // Two waits through two objects raise this thread's count to two; the mutex is free only after
    // two releases, and a third one fails.
    EXPECT_EQ(first->wait(0), Wait::Acquired);
    EXPECT_EQ(second->wait(0), Wait::Acquired);  // recursive for the owning thread
    Wait other = Wait::Failed;
    // A wait on this thread would succeed at once by recursion, so only another thread can time
    // out.
    std::thread([&] { other = third->wait(50); }).join();
    EXPECT_EQ(other, Wait::Timeout);
    EXPECT_TRUE(first->release());
    EXPECT_TRUE(second->release());
    EXPECT_FALSE(second->release());
    std::thread([&] {
        other = third->wait(1000);
        // The release must run on the thread that waited; ending without it would abandon the
        // mutex.
        third->release();
    }).join();
    EXPECT_EQ(other, Wait::Acquired);
}

TEST(Win32NamedMutex, AbandonedAndClosedWhileOwned)
{
    const std::string name = uniqueName("abandoned");
    auto mutex = pf::NamedMutex::open(name, true);
    ASSERT_NE(mutex, nullptr);
    // A thread that ends while owning it abandons it; the next waiter owns it and is told so.
    std::thread([&] { EXPECT_EQ(mutex->wait(0), Wait::Acquired); }).join();
    EXPECT_EQ(mutex->wait(1000), Wait::Abandoned);
    EXPECT_TRUE(mutex->release());

    // Closing an object gives back the ownerships taken through it, and only those.
    auto owner = pf::NamedMutex::open(name, false);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(owner->wait(0), Wait::Acquired);
    ASSERT_EQ(owner->wait(0), Wait::Acquired);
    // This thread now holds the mutex three times, two through owner and one through mutex, so the
    // reset must give back exactly two.
    ASSERT_EQ(mutex->wait(0), Wait::Acquired);
    owner.reset();
    Wait other = Wait::Failed;
    const auto tryFromAnotherThread = [&] {
        std::thread([&] {
            other = mutex->wait(0);
            // Without this release the probing thread would abandon the mutex on ending, and a
            // later probe would report Abandoned.
            if (other == Wait::Acquired || other == Wait::Abandoned) mutex->release();
        }).join();
    };
    tryFromAnotherThread();
    EXPECT_EQ(other, Wait::Timeout);  // still held through `mutex`
    EXPECT_TRUE(mutex->release());
    tryFromAnotherThread();
    EXPECT_EQ(other, Wait::Acquired);
}

TEST(Win32NamedMutex, RejectsBadNames)
{
    // In turn: no name, nothing after the prefix, a second backslash, a session that is no number,
    // and 4294967295, which still fits in 32 bits, so an overflow check alone would let it pass.
    for (const char* bad : {"", "Local\\", "Global\\a\\b", "Session\\x\\name", "Session\\4294967295\\n"}) {
        SCOPED_TRACE(bad);
        DWORD error = 0;
        EXPECT_EQ(pf::NamedMutex::open(bad, true, nullptr, &error), nullptr);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME));
    }
}

TEST(Win32NamedMutex, OwnerOnlyDescriptor)
{
    auto mutex = pf::NamedMutex::open(uniqueName("acl"), true);
    ASSERT_NE(mutex, nullptr);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list points into the descriptor that the call allocates, so only the descriptor is
    // freed.
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(mutex->nativeHandle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::wstring text(sddl);
    LocalFree(sddl);
    LocalFree(descriptor);
    // Protected, two grants: LocalSystem and one user SID; no Everyone, no Users.
    EXPECT_EQ(text.rfind(L"D:P", 0), 0u) << std::string(text.begin(), text.end());
    // An entry reads (A;;rights;;;SID) with both GUID fields empty, so this finds the trustee
    // whatever its rights are.
    EXPECT_NE(text.find(L";;;SY)"), std::wstring::npos);
    EXPECT_NE(text.find(L";;;S-1-5-"), std::wstring::npos);
    EXPECT_EQ(text.find(L";;;WD)"), std::wstring::npos);
    EXPECT_EQ(text.find(L";;;BU)"), std::wstring::npos);
}

TEST(Win32NamedMutex, RefusesAMutexOthersCanReach)
{
    const std::string name = uniqueName("squatted");
    // The name is plain ASCII, so widening it char by char gives the same name that open looks up.
    const std::wstring wide(name.begin(), name.end());
    // Made by someone else with a DACL that admits everyone.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE squatter = CreateMutexW(&attributes, FALSE, wide.c_str());
    // The kernel keeps its own copy of the descriptor once the mutex exists.
    LocalFree(descriptor);
    ASSERT_NE(squatter, nullptr);
    // The existing DACL grants everyone full access, so the refusal has to come from open's own
    // check. The first handle stays open through the loop, as the name would vanish with it.
    for (bool create : {true, false}) {
        DWORD error = 0;
        EXPECT_EQ(pf::NamedMutex::open(name, create, nullptr, &error), nullptr);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    CloseHandle(squatter);
}

}  // namespace
