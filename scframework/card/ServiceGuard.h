// The guard at the card-service boundary: what the crypto, ASN.1 and data-model layers throw becomes a
// service code there, so that no exception crosses the card-service interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace scframework::card {

/// The kinds of failure that reach the boundary as exceptions.
enum class BoundaryFailure {
    OutOfMemory,      ///< std::bad_alloc
    InvalidArgument,  ///< std::invalid_argument and the other logic errors of the layers
    Asn1,             ///< the ASN.1 runtime's exceptions: card data that does not decode
    Crypto,           ///< std::runtime_error of the crypto layer ("EVP_DecryptUpdate error", "Random bytes error")
    Other,            ///< anything else
};

/// The one mapping of a failure kind to a service code.
uint32_t boundaryFailureCode(BoundaryFailure kind);

/// Classifies the exception in flight (call it from a catch block only), logs it with the operation's name and
/// returns its service code. Never throws.
uint32_t currentExceptionCode(const char* operation) noexcept;

/// Runs one card-service operation; an exception from below becomes its service code.
template <class Work>
uint32_t guardService(const char* operation, Work&& work) noexcept
{
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return currentExceptionCode(operation);
    }
}

}  // namespace scframework::card
