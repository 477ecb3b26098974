// Biometric data templates (tag 7F2E), biometric information templates (7F60) and their group (7F61) of
// ISO/IEC 7816-11, as card verification and eID data groups use them.
#pragma once

#include <array>
#include <list>
#include <memory>
#include <string>

#include "scframework/iso7816/DataElement.h"

namespace scframework::iso7816 {

/// CBEFF biometric types.
namespace biometric_type {
constexpr int kFacial = 2, kFingerprint = 8, kIris = 16;
}

class BiometricDataTemplate : public DataElement
{
public:
    using Minutia = std::array<unsigned char, 3>;

    BiometricDataTemplate(int reference, int subtype, int formatOwner, int formatType, int type);
    BiometricDataTemplate(Bytes data, int type);
    BiometricDataTemplate(const BiometricDataTemplate&) = default;
    BiometricDataTemplate(BiometricDataTemplate&&) = default;

    size_t getLength() const override;
    /// The biometric data template sent to the card.
    size_t encode(unsigned char* out) const override;
    /// Always 22: the fixed-size BIT written by encodeBit.
    size_t getBitLength() const { return 22; }
    size_t encodeBit(unsigned char* out) const;

    Bytes data;
    std::list<Minutia> minutiae;
    int subtype = 0;
    int formatOwner = 0;
    int formatType = 0;
    int type = 0;
    int algorithmParameter1 = 0;
    int algorithmParameter2 = 0;
    int reference = 0;
    Bytes referenceData;
    int headerVersion = 0;
    std::string creator, creationDate, validityPeriod;
};

class BiometricInfoTemplateGroup : public DataElement
{
public:
    size_t getLength() const override;
    size_t encode(unsigned char* out) const override;
    /// Replaces the group's templates by one new template with the lowest free reference from 1; null for a
    /// type other than 2, 8 or 16.
    BiometricDataTemplate* createTemplate(int type, int subtype);
    /// Appends a template for the type and subtype with the lowest reference from 1 that the group does not use yet,
    /// keeping the others; null for a type other than 2, 8 or 16.
    BiometricDataTemplate* addTemplate(int type, int subtype);

    std::list<BiometricDataTemplate> templates;
};

std::unique_ptr<BiometricDataTemplate> parseBiometricDataTemplate(const Bytes& data, int type);
std::unique_ptr<BiometricDataTemplate> buildBiometricDataTemplate(const Bytes& bitContent, bool typeOptional,
                                                                  bool subtypeOptional, int defaultType);
std::unique_ptr<BiometricInfoTemplateGroup> parseBiometricInfoTemplateGroup(const Bytes& bytes, bool content,
                                                                            bool typeOptional, bool subtypeOptional,
                                                                            int defaultType);

}  // namespace scframework::iso7816
