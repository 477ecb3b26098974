// The CIAInfo file's card label and last-update time, the application directory's records, and the
// card's supported algorithms as mechanisms and algorithm references.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/CardProfile.h"
#include "scframework/pkcs15map/DerHelpers.h"

namespace scframework::pkcs15map {

/// The CIAInfo with its label replaced (a label element is added when there is none). Each byte of
/// `label` is one character (ISO 8859-1); the runtime's exceptions pass.
Bytes setCiaInfoLabel(const Bytes& ciaInfo, const std::string& label);
/// The last-update time text, or the path of the file that holds it; false when there is neither.
bool readCiaInfoLastUpdate(const Bytes& ciaInfo, Bytes& time, datamodel::ObjectPath& path);
/// Stamps the current UTC time ("%Y%m%d%H%M%SZ", handed back in `time`) into the CIAInfo and returns the
/// new bytes; when the time lives in another file its path is given back and the input returned.
Bytes updateCiaInfoLastUpdate(const Bytes& ciaInfo, Bytes& time, datamodel::ObjectPath& path);

/// The applications of EF.DIR, in file order; records that do not decode are left out.
std::vector<std::unique_ptr<datamodel::CardApplication>> decodeDirRecords(const Bytes& content);
std::unique_ptr<datamodel::CardApplication> decodeDirRecord(const Bytes& record);

/// Mechanism number to key sizes and capabilities for every algorithm of the CIAInfo the system knows.
std::map<std::uint32_t, datamodel::CryptoMechanism> buildMechanisms(const iso7816_15::CIAInfo& ciaInfo,
                                                                    std::int64_t maxEc, std::int64_t maxRsa);
/// Card reference to mechanism number (0xFFFFFFFF for unknown algorithms); the first entry of a
/// reference wins.
MechanismMap readAlgorithmReferences(const iso7816_15::CIAInfoSeqOf1* supportedAlgorithms);

}  // namespace scframework::pkcs15map
