// The classification and the code of exceptions at the card-service boundary.
#include "scframework/card/ServiceGuard.h"

// The ASN.1 runtime's headers before any Windows header: windows.h defines WIN32, which turns the runtime's
// declarations into DLL imports of a runtime that is linked statically.
#include "snaccexcept.h"

#include <exception>
#include <new>
#include <stdexcept>

#include "scframework/card/ResultCodes.h"
#include "scframework/core/Logger.h"

namespace scframework::card {

// Only InvalidArgument has a code of its own; the other kinds share the generic one, and only the
// log tells them apart. The last return covers a value outside the enumerators.
uint32_t boundaryFailureCode(BoundaryFailure kind)
{
    switch (kind) {
        case BoundaryFailure::InvalidArgument:
            return service_code::kInvalidParameter;
        case BoundaryFailure::OutOfMemory:
        case BoundaryFailure::Asn1:
        case BoundaryFailure::Crypto:
        case BoundaryFailure::Other:
            return service_code::kGenericFailure;
    }
    return service_code::kGenericFailure;
}

namespace {

const char* nameOf(BoundaryFailure kind)
{
    switch (kind) {
        case BoundaryFailure::OutOfMemory:
            return "out of memory";
        case BoundaryFailure::InvalidArgument:
            return "invalid argument";
        case BoundaryFailure::Asn1:
            return "ASN.1 decoding failed";
        case BoundaryFailure::Crypto:
            return "cryptographic operation failed";
        case BoundaryFailure::Other:
            break;
    }
    return "unexpected exception";
}

}  // namespace

uint32_t currentExceptionCode(const char* operation) noexcept
{
    BoundaryFailure kind = BoundaryFailure::Other;
    const char* what = "";
    try {
        // With no exception in flight this rethrow would end the process. The std::exception
        // handler must follow those for its derived classes; a std::out_of_range, for example, is
        // a logic_error and gives kInvalidParameter.
        throw;
    } catch (const std::bad_alloc&) {
        kind = BoundaryFailure::OutOfMemory;
    } catch (const SNACC::SnaccException& e) {
        kind = BoundaryFailure::Asn1;
        // The pointer is used after this handler ends. It stays valid because the handler binds by
        // reference and the caller's catch block still holds the same exception object.
        what = e.what();
    } catch (const std::logic_error& e) {
        kind = BoundaryFailure::InvalidArgument;
        what = e.what();
    } catch (const std::runtime_error& e) {
        kind = BoundaryFailure::Crypto;
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    const uint32_t code = boundaryFailureCode(kind);
    // The code is settled before logging, and a failure to log is swallowed, since an exception
    // leaving a noexcept function would terminate the process.
    try {
        core::logInfo(core::g_pLogger.get(), L"CardService::%hs: %hs (%hs) (Return = 0x%08X)",
                      operation ? operation : "?", nameOf(kind), what ? what : "", code);
    } catch (...) {
    }
    return code;
}

}  // namespace scframework::card
