// The Varesk edition's card object: it chooses the card service for the inserted card (the IAS-ECC
// service, or its variant when the ATR is the family's), decides from the card whether secure messaging
// (PACE) is needed, builds the stacks and the file system, connects the service to the session cache
// and loads the card's profile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/Smartcard.h"
#include "scframework/core/IntBuffer.h"

namespace scframework::iso7816 {
class ApduStack;
}

namespace tessel::minidriver {

class CacheManagerEx;

/// True when the ATR has the 23 bytes of the family's pattern under its mask.
bool matchAtrWithMask(const std::vector<unsigned char>& atr);

/// The card services of the edition over a lower stack.
std::unique_ptr<scframework::card::CardServiceInterface> createIasService(scframework::iso7816::ApduStack* lower,
                                                                          const std::vector<unsigned char>& mainAid,
                                                                          const std::vector<unsigned char>& secondAid);
std::unique_ptr<scframework::card::CardServiceInterface> createKalmService(scframework::iso7816::ApduStack* lower,
                                                                           const std::vector<unsigned char>& mainAid,
                                                                           const std::vector<unsigned char>& secondAid);

/// The inputs of the secure-messaging decision at acquisition.
struct SmDecisionInputs
{
    bool cachedSecureMessaging = false;
    bool cardOffersPace = false;
    bool disableSm = false;
    bool contactless = false;
    bool enableForceSm = false;
    bool enableSmContactlessOnly = true;
};
/// Whether the card is asked for EF.CardAccess: not when the cache holds "on" already or DisableSM is set; else
/// with EnableForceSM, or with EnableSMContactlessOnly over a contactless reader.
bool probeForSecureMessaging(const SmDecisionInputs& inputs);
/// Whether the card gets secure messaging: EF.CardAccess with a PACE entry, a cached "on", or EnableForceSM.
bool decideSecureMessaging(const SmDecisionInputs& inputs);

/// The administrator's challenge response of the AES keys: the challenge and the last 8 bytes of the
/// card identifier, padded (ISO/IEC 9797-1 method 2) to whole blocks, AES-CBC encrypted under the key,
/// followed by the AES-CMAC of the ciphertext under the same key (its own length: 16, 24 or 32 bytes).
/// SCARD_E_INVALID_PARAMETER for a key of another length, or a declared size that differs from it.
DWORD aesChallengeResponse(const scframework::core::IntBuffer<unsigned char>& key, uint32_t declaredKeyBits,
                           const std::vector<unsigned char>& challenge, const std::vector<unsigned char>& cardId,
                           std::vector<unsigned char>& response);

class VareskSmartcard : public Smartcard
{
public:
    /// `registry` may be null (no session cache).
    VareskSmartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard, const MinidriverSettings* settings,
                    CacheManagerEx* registry);
    ~VareskSmartcard() override;

    DWORD getCardSerialNumber(ByteBuffer& out) override;
    DWORD addCardFiles(ContextStore& store) override;
    DWORD deauthenticate(const scframework::datamodel::Credential* credential) override;
    DWORD computeChallengeResponse(const scframework::core::ProtectedBuffer& key,
                                   const std::vector<unsigned char>& challenge,
                                   std::vector<unsigned char>& response) override;
    CredentialMap getCredentialMap(bool withBiometric) override;
    bool isBiometricEnabled() override { return false; }
    bool isPinSubstitutedWithBio() override { return false; }
    void buildContainerLabel(std::string& out, const std::string& label) override;
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSmStackCreator() override;
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSecondaryStackCreator() override { return nullptr; }
    bool isPinPacket(const BYTE*, DWORD) override { return false; }
    bool extractPinPacket(const BYTE* data, DWORD length, DWORD& pinId, DWORD& secondPinId,
                          scframework::core::ProtectedBuffer* pin, bool& flag) override;

private:
    // ---- the steps of the acquisition, in their order
    /// The reader's record in the session cache (when there is a registry), its card identity checked against the
    /// card now in the reader, and the secure-messaging manager's view of it.
    void attachSessionCache(CacheManagerEx* registry, const std::string& reader, bool cardPresent);
    /// The stacks over the reader, with secure messaging when the card or the cache asks for it, and the card
    /// service over them; the card type the cache held for the reader (0: none, and always without a card).
    int openStacks(bool noCard, bool contactless, const std::string& reader, const std::vector<unsigned char>& mainAid,
                   const std::vector<unsigned char>& secondAid);
    /// The secure-messaging decision's inputs from the settings and the cache; the cached card type into
    /// `cachedType`.
    SmDecisionInputs secureMessagingInputs(const std::string& reader, bool contactless, int& cachedType);
    /// The card service reads, writes and drops its cached files through the reader's record.
    void connectServiceToCache(const std::string& reader);
    /// With CheckCardModification: a card changed since the cache saw it drops the reader's record. Whether this
    /// acquisition is the first of the session for the card as it is now (`firstForCard` when nothing says
    /// otherwise).
    bool checkCardModification(const std::string& reader, bool firstForCard);
    /// The card's profile, once more after the main application is selected when the first load fails; the card
    /// object is valid when one of them succeeds.
    void loadCardProfile(const std::vector<unsigned char>& mainAid);
    /// The card's type and application kept for the reader; on the first acquisition for the card, the second
    /// application selected.
    void recordCardInfo(const std::string& reader, bool firstForCard, const std::vector<unsigned char>& mainAid,
                        const std::vector<unsigned char>& secondAid);
    /// SELECT of the second application; when the card answers it with an error, once more after the main
    /// application was selected without secure messaging.
    void selectSecondApplication(const std::vector<unsigned char>& mainAid,
                                 const std::vector<unsigned char>& secondAid);

    class SmCacheAdapter;
    std::unique_ptr<SmCacheAdapter> m_smCache;
};

/// The process-wide stack creator of the edition (PACE stacks).
std::shared_ptr<SmartcardSmStackCreatorInterface> vareskSmStackCreator();

}  // namespace tessel::minidriver
