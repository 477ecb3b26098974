// The records, function types and constants of the smart-card minidriver interface, version 7, with the
// Windows layout (field order, sizes and alignment as on Windows x64 and x86). The SDK headers of
// mingw-w64 stop at version 5, so these are declared here on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/WinTypes.h"

#ifdef _WIN32
#include <bcrypt.h>
#include <wincrypt.h>
#endif

// ---------------------------------------------------------------------------------------------------------
// CryptoAPI and CNG declarations the minidriver interface refers to (from wincrypt.h / bcrypt.h on Windows).
#ifndef _WIN32
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// The class sits in the bits from 13 upwards of an algorithm number, so the three classes are
// 0x2000, 0x8000 and 0xa000. CALG_RSA_SIGN (0x2400) and CALG_RSA_KEYX (0xa400) therefore differ
// only in their class, and every hash below starts at 0x8000.
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define CALG_MD5 0x00008003
#define CALG_SHA1 0x00008004
#define CALG_SSL3_SHAMD5 0x00008008
#define CALG_SHA_256 0x0000800c
#define CALG_SHA_384 0x0000800d
#define CALG_SHA_512 0x0000800e
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400

// Goes into bType of the blob header and tells a reader which key parts follow it.
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2

// The eight bytes that open a CryptoAPI key blob. In an RSA blob an RSAPUBKEY follows directly, so
// the modulus begins at byte 8 + 12 = 20.
typedef struct _PUBLICKEYSTRUC
{
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// The modulus comes right after this record, bitlen / 8 bytes long and least significant byte
// first; the BCRYPT RSA blob stores it the other way round, so converting between the two needs a
// byte reversal.
typedef struct _RSAPUBKEY
{
    DWORD magic;  // "RSA1" public, "RSA2" private
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

// These numbers are not interchangeable with the CARD_PADDING values further down: OAEP is 4 and
// PSS 8 here, while there PSS is 4 and OAEP 8. Passing one set where the other is expected swaps
// the two schemes.
#define BCRYPT_PAD_NONE 0x00000001
#define BCRYPT_PAD_PKCS1 0x00000002
#define BCRYPT_PAD_OAEP 0x00000004
#define BCRYPT_PAD_PSS 0x00000008
// Shares the value 1 with BCRYPT_PAD_NONE; the meaning depends on whether the flag goes to a
// symmetric or an asymmetric operation.
#define BCRYPT_BLOCK_PADDING 0x00000001

// The magics spell their text in memory on a little-endian machine: 0x31415352 is stored as 52 53
// 41 31, which reads "RSA1".
#define BCRYPT_RSAPUBLIC_MAGIC 0x31415352u           // RSA1
#define BCRYPT_RSAPRIVATE_MAGIC 0x32415352u          // RSA2
// The last character carries curve and kind: an odd digit is a public key, the next even one the
// private key of the same curve. The ECDSA magics count the same way and differ only in the third
// letter, S instead of K.
#define BCRYPT_ECDH_PUBLIC_P256_MAGIC 0x314B4345u    // ECK1
#define BCRYPT_ECDH_PRIVATE_P256_MAGIC 0x324B4345u   // ECK2
#define BCRYPT_ECDH_PUBLIC_P384_MAGIC 0x334B4345u    // ECK3
#define BCRYPT_ECDH_PRIVATE_P384_MAGIC 0x344B4345u   // ECK4
#define BCRYPT_ECDH_PUBLIC_P521_MAGIC 0x354B4345u    // ECK5
#define BCRYPT_ECDH_PRIVATE_P521_MAGIC 0x364B4345u   // ECK6
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345u   // ECS1
#define BCRYPT_ECDSA_PRIVATE_P256_MAGIC 0x32534345u  // ECS2
#define BCRYPT_ECDSA_PUBLIC_P384_MAGIC 0x33534345u   // ECS3
#define BCRYPT_ECDSA_PRIVATE_P384_MAGIC 0x34534345u  // ECS4
#define BCRYPT_ECDSA_PUBLIC_P521_MAGIC 0x35534345u   // ECS5
#define BCRYPT_ECDSA_PRIVATE_P521_MAGIC 0x36534345u  // ECS6

// The u prefix gives 16-bit characters, as Windows has them; a plain L literal would have 32-bit
// characters on Linux.
#define BCRYPT_MD5_ALGORITHM u"MD5"
#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"
#define BCRYPT_SHA512_ALGORITHM u"SHA512"
#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_RSA_ALGORITHM u"RSA"
#define BCRYPT_ALGORITHM_NAME u"AlgorithmName"
#define BCRYPT_BLOCK_LENGTH u"BlockLength"
#define BCRYPT_CHAINING_MODE u"ChainingMode"
#define BCRYPT_CHAIN_MODE_CBC u"ChainingModeCBC"
#define BCRYPT_KEY_LENGTH u"KeyLength"
#define BCRYPT_KEY_LENGTHS u"KeyLengths"
#define BCRYPT_KEY_DATA_BLOB u"KeyDataBlob"
#define BCRYPT_OPAQUE_KEY_BLOB u"OpaqueKeyBlob"

typedef struct _BCRYPT_PKCS1_PADDING_INFO
{
    LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;

// cbSalt counts bytes, not bits. Signer and verifier normally have to agree on it as well as on
// the hash.
typedef struct _BCRYPT_PSS_PADDING_INFO
{
    LPCWSTR pszAlgId;
    ULONG cbSalt;
} BCRYPT_PSS_PADDING_INFO;

// cbLabel is the length in bytes of the optional label at pbLabel; decryption succeeds only with
// the label used for encryption.
typedef struct _BCRYPT_OAEP_PADDING_INFO
{
    LPCWSTR pszAlgId;
    UCHAR* pbLabel;
    ULONG cbLabel;
} BCRYPT_OAEP_PADDING_INFO;

// Heads an elliptic-curve key. cbKey is the length of one coordinate, not of the whole key: X and
// Y follow with cbKey bytes each, then the private value if the magic is a private one. A P-256
// public blob is 8 + 2 * 32 = 72 bytes, a P-521 one 8 + 2 * 66 = 140.
typedef struct _BCRYPT_ECCKEY_BLOB
{
    ULONG dwMagic;
    ULONG cbKey;
} BCRYPT_ECCKEY_BLOB, *PBCRYPT_ECCKEY_BLOB;

// Heads an RSA key; the public exponent, the modulus and, in a private blob, the primes follow in
// this order, most significant byte first. A 2048-bit public key with a three-byte exponent takes
// 24 + 3 + 256 = 283 bytes.
typedef struct _BCRYPT_RSAKEY_BLOB
{
    ULONG Magic;
    ULONG BitLength;
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
} BCRYPT_RSAKEY_BLOB;

typedef struct _BCryptBuffer
{
    ULONG cbBuffer;
    ULONG BufferType;
    PVOID pvBuffer;
} BCryptBuffer, *PBCryptBuffer;

// A counted list of typed buffers: cBuffers is the number of entries at pBuffers, while each
// entry's own cbBuffer is its size in bytes.
typedef struct _BCryptBufferDesc
{
    ULONG ulVersion;
    ULONG cBuffers;
    PBCryptBuffer pBuffers;
} BCryptBufferDesc, *PBCryptBufferDesc;
#endif  // !_WIN32

// ---------------------------------------------------------------------------------------------------------
// Versions of the interface and its records.
#define CARD_DATA_VERSION_FOUR 4
#define CARD_DATA_VERSION_FIVE 5
#define CARD_DATA_VERSION_SIX 6
#define CARD_DATA_VERSION_SEVEN 7
// Must move together with the function table: a higher number promises further members at the end
// of CARD_DATA.
#define CARD_DATA_CURRENT_VERSION CARD_DATA_VERSION_SEVEN

// The record versions count separately from the interface version. Each goes into the dwVersion of
// its own record and tells the reader which members are there.
#define CONTAINER_INFO_CURRENT_VERSION 1
#define CARD_SIGNING_INFO_BASIC_VERSION 1
// Version 2 adds pPaddingInfo and dwPaddingType at the end of the record; with version 1 these two
// must not be read.
#define CARD_SIGNING_INFO_CURRENT_VERSION 2
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE 1
// As for signing, version 2 is the one with the padding members.
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO 2
#define CARD_RSA_KEY_DECRYPT_INFO_CURRENT_VERSION CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO
#define CARD_DH_AGREEMENT_INFO_VERSION 2
#define CARD_DERIVE_KEY_VERSION 1
// Version 2 adds the algorithm name, the key length and the key handle.
#define CARD_DERIVE_KEY_VERSION_TWO 2
#define CARD_DERIVE_KEY_CURRENT_VERSION CARD_DERIVE_KEY_VERSION_TWO
#define CARD_FILE_INFO_CURRENT_VERSION 1
#define CARD_FREE_SPACE_INFO_CURRENT_VERSION 1
#define CARD_KEY_SIZES_CURRENT_VERSION 1
#define CARD_CAPABILITIES_CURRENT_VERSION 1
#define PIN_CACHE_POLICY_CURRENT_VERSION 6
#define PIN_INFO_CURRENT_VERSION 6
#define CARD_AUTHENTICATE_VERSION_ONE 7
#define CARD_AUTHENTICATE_CURRENT_VERSION CARD_AUTHENTICATE_VERSION_ONE
#define CARD_AUTHENTICATE_RESPONSE_VERSION_ONE 7
#define CARD_AUTHENTICATE_RESPONSE_CURRENT_VERSION CARD_AUTHENTICATE_RESPONSE_VERSION_ONE
#define CARD_CHANGE_AUTHENTICATOR_VERSION_ONE 7
#define CARD_CHANGE_AUTHENTICATOR_CURRENT_VERSION CARD_CHANGE_AUTHENTICATOR_VERSION_ONE
#define CARD_CHANGE_AUTHENTICATOR_RESPONSE_VERSION_ONE 7
#define CARD_CHANGE_AUTHENTICATOR_RESPONSE_CURRENT_VERSION CARD_CHANGE_AUTHENTICATOR_RESPONSE_VERSION_ONE
#define CARD_IMPORT_KEYPAIR_VERSION_SEVEN 7
#define CARD_IMPORT_KEYPAIR_CURRENT_VERSION CARD_IMPORT_KEYPAIR_VERSION_SEVEN
#define CACHE_FILE_CURRENT_VERSION 1

// ---------------------------------------------------------------------------------------------------------
// Flags and values.
#define CARD_SECURE_KEY_INJECTION_NO_CARD_MODE 0x1
// All bits set, so it must be tested for before a value is used as a number: taken as a count it
// would read as 4294967295.
#define CARD_DATA_VALUE_UNKNOWN 0xFFFFFFFFu

#define CARD_CREATE_CONTAINER_KEY_GEN 1
// With this flag the key material comes in through pbKeyData; with the generation flag the card
// makes the key itself.
#define CARD_CREATE_CONTAINER_KEY_IMPORT 2

#define CARD_CIPHER_OPERATION 1
#define CARD_ASYMMETRIC_OPERATION 2

// Single bits, so that several import methods can be reported in one value; plain text and shared
// symmetric together are 0x9.
#define CARD_KEY_IMPORT_PLAIN_TEXT 0x1
#define CARD_KEY_IMPORT_RSA_KEYEST 0x2
#define CARD_KEY_IMPORT_ECC_KEYEST 0x4
#define CARD_KEY_IMPORT_SHARED_SYMMETRIC 0x8

// Asks for the length of the result only. It lies in the high bits so that it can be combined with
// the low hash and format flags in the same dwSigningFlags.
#define CARD_BUFFER_SIZE_ONLY 0x20000000
// Says that the padding members of a signing record are filled in.
#define CARD_PADDING_INFO_PRESENT 0x40000000
// Bits of the card interface's own numbering, used in dwPaddingType; see the different order of
// the BCRYPT_PAD values.
#define CARD_PADDING_NONE 0x00000001
#define CARD_PADDING_PKCS1 0x00000002
#define CARD_PADDING_PSS 0x00000004
#define CARD_PADDING_OAEP 0x00000008

#ifndef CRYPT_NOHASHOID
// Guarded because wincrypt.h may already define this name on Windows; the same holds for the next
// two.
#define CRYPT_NOHASHOID 0x00000001
#endif
#ifndef CRYPT_TYPE2_FORMAT
#define CRYPT_TYPE2_FORMAT 0x00000002
#endif
#ifndef CRYPT_X931_FORMAT
#define CRYPT_X931_FORMAT 0x00000004
#endif

// Asks key derivation for a handle in hKey instead of the key bytes in pbDerivedKey.
#define CARD_RETURN_KEY_HANDLE 0x01000000

// The caller wants a session PIN back in place of the one it presents; the next flag says that the
// PIN presented is such a session PIN.
#define CARD_AUTHENTICATE_GENERATE_SESSION_PIN 0x10000000
// Has the same value as CARD_BUFFER_SIZE_ONLY. Flags have a meaning only together with the
// function they are passed to, so never test one without knowing the call.
#define CARD_AUTHENTICATE_SESSION_PIN 0x20000000
// The caller runs without user interaction, so no prompt may be shown.
#define CARD_PIN_SILENT_CONTEXT 0x00000040

#define CARD_PIN_STRENGTH_PLAINTEXT 0x1
#define CARD_PIN_STRENGTH_SESSION_PIN 0x2

// Consecutive numbers that choose how the caller proves itself, by response to a challenge or by
// PIN.
#define CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE 1
#define CARD_AUTHENTICATE_PIN_PIN 2

// Tells the two uses of the one change function apart: resetting a blocked PIN, or replacing a
// known one.
#define PIN_CHANGE_FLAG_UNBLOCK 0x01
#define PIN_CHANGE_FLAG_CHANGEPIN 0x02

#define PIN_INFO_REQUIRE_SECURE_ENTRY 1

// Continues the key specifications after AT_KEYEXCHANGE (1) and AT_SIGNATURE (2). The signature
// curves are 3 to 5 and the key-agreement curves 6 to 8 in the same order, so adding 3 turns one
// into the other: P-384 is 4 and 7.
#define AT_ECDSA_P256 3
#define AT_ECDSA_P384 4
#define AT_ECDSA_P521 5
#define AT_ECDHE_P256 6
#define AT_ECDHE_P384 7
#define AT_ECDHE_P521 8

// PIN identifiers and sets.
typedef DWORD PIN_ID, *PPIN_ID;
// A bit mask with one bit per PIN identifier. It has the same underlying type as PIN_ID, so the
// compiler does not notice when the two are mixed up.
typedef DWORD PIN_SET, *PPIN_SET;
// Identifiers run from 0 to 7, which is why PIN_SET_ALL_ROLES is 0xFF.
#define MAX_PINS 8
#define ROLE_EVERYONE 0
#define ROLE_USER 1
#define ROLE_ADMIN 2
#define PIN_SET_NONE 0x00
#define PIN_SET_ALL_ROLES 0xFF
// Turns an identifier into its bit: ROLE_USER (1) gives 0x02 and ROLE_ADMIN (2) gives 0x04, so a
// set of both is 0x06.
#define CREATE_PIN_SET(PinId) (1 << (PinId))
// Changes its first argument, which must be a variable; CLEAR_PIN does so too.
#define SET_PIN(PinSet, PinId) ((PinSet) |= CREATE_PIN_SET(PinId))
// Looks for one bit: in the set 0x06 identifier 2 is found (0x06 & 0x04) and identifier 0 is not
// (0x06 & 0x01).
#define IS_PIN_SET(PinSet, PinId) (0 != ((PinSet)&CREATE_PIN_SET(PinId)))
#define CLEAR_PIN(PinSet, PinId) ((PinSet) &= ~CREATE_PIN_SET(PinId))

// User names of CardAuthenticatePin and related functions.
#define wszCARD_USER_EVERYONE TESSEL_WSTR("anonymous")
// The functions that take pwszUserId know PINs by these names; the Ex functions use the PIN_ID
// numbers for the same roles.
#define wszCARD_USER_USER TESSEL_WSTR("user")
#define wszCARD_USER_ADMIN TESSEL_WSTR("admin")

// Files and directories of the card's file system.
#define szBASE_CSP_DIR "mscp"
#define szINTERMEDIATE_CERTS_DIR "mscerts"
#define szCACHE_FILE "cardcf"
#define szCARD_IDENTIFIER_FILE "cardid"
#define szCARD_APPS "cardapps"
#define szCONTAINER_MAP_FILE "cmapfile"
#define szROOT_STORE_FILE "msroots"
// The third letter tells the part: s for the private key, p for the public key, c for the
// certificate. The second separates signature (s) from key exchange (x). The container's index
// follows the prefix, as in "ksc00".
#define szUSER_SIGNATURE_PRIVATE_KEY_PREFIX "kss"
#define szUSER_SIGNATURE_PUBLIC_KEY_PREFIX "ksp"
#define szUSER_SIGNATURE_CERT_PREFIX "ksc"
#define szUSER_KEYEXCHANGE_PRIVATE_KEY_PREFIX "kxs"
#define szUSER_KEYEXCHANGE_PUBLIC_KEY_PREFIX "kxp"
#define szUSER_KEYEXCHANGE_CERT_PREFIX "kxc"

// Does not count the terminator, hence the + 1 in CONTAINER_MAP_RECORD. A GUID in braces has 38
// characters and fits.
#define MAX_CONTAINER_NAME_LEN 39
#define CONTAINER_MAP_VALID_CONTAINER 1
// A further bit, not an alternative to the valid bit: the default container carries both, 3.
#define CONTAINER_MAP_DEFAULT_CONTAINER 2

// Card properties (CardGetProperty / CardSetProperty).
#define CP_CARD_FREE_SPACE TESSEL_WSTR("Free Space")
// Host and minidriver find a property by comparing this text, so its spelling, blanks and case are
// part of the interface and must stay as they are.
#define CP_CARD_CAPABILITIES TESSEL_WSTR("Capabilities")
#define CP_CARD_KEYSIZES TESSEL_WSTR("Key Sizes")
#define CP_CARD_READ_ONLY TESSEL_WSTR("Read Only Mode")
#define CP_CARD_CACHE_MODE TESSEL_WSTR("Cache Mode")
#define CP_SUPPORTS_WIN_X509_ENROLLMENT TESSEL_WSTR("Supports Windows x.509 Enrollment")
#define CP_CARD_GUID TESSEL_WSTR("Card Identifier")
#define CP_CARD_SERIAL_NO TESSEL_WSTR("Card Serial Number")
// Answers with a PIN_INFO for one PIN; the identifier of that PIN travels in the dwFlags argument
// of the property call.
#define CP_CARD_PIN_INFO TESSEL_WSTR("PIN Information")
// Answers with a PIN_SET, not with an array of identifiers.
#define CP_CARD_LIST_PINS TESSEL_WSTR("PIN List")
// Also a PIN_SET, holding the PINs verified at the moment.
#define CP_CARD_AUTHENTICATED_STATE TESSEL_WSTR("Authenticated State")
// The answer is made of the CARD_PIN_STRENGTH bits.
#define CP_CARD_PIN_STRENGTH_VERIFY TESSEL_WSTR("PIN Strength Verify")
#define CP_CARD_PIN_STRENGTH_CHANGE TESSEL_WSTR("PIN Strength Change")
#define CP_CARD_PIN_STRENGTH_UNBLOCK TESSEL_WSTR("PIN Strength Unblock")
#define CP_PARENT_WINDOW TESSEL_WSTR("Parent Window")
#define CP_PIN_CONTEXT_STRING TESSEL_WSTR("PIN Context String")
#define CP_KEY_IMPORT_SUPPORT TESSEL_WSTR("Key Import Support")
#define CP_ENUM_ALGORITHMS TESSEL_WSTR("Algorithms")
#define CP_PADDING_SCHEMES TESSEL_WSTR("Padding Schemes")
#define CP_CHAINING_MODES TESSEL_WSTR("Chaining Modes")

// Container properties (CardGetContainerProperty / CardSetContainerProperty).
#define CCP_CONTAINER_INFO TESSEL_WSTR("Container Info")
// Links a container to the PIN that guards its key.
#define CCP_PIN_IDENTIFIER TESSEL_WSTR("PIN Identifier")
#define CCP_ASSOCIATED_ECDH_KEY TESSEL_WSTR("Associated ECDH Key")

// Secure functions and key properties of the session-key functions.
#define CSF_IMPORT_KEYPAIR TESSEL_WSTR("Import Key Pair")
#define CSF_CHANGE_AUTHENTICATOR TESSEL_WSTR("Change Authenticator")
#define CSF_AUTHENTICATE TESSEL_WSTR("Authenticate")
// The same text as BCRYPT_CHAINING_MODE, as CKP_BLOCK_LENGTH matches BCRYPT_BLOCK_LENGTH.
#define CKP_CHAINING_MODE TESSEL_WSTR("ChainingMode")
#define CKP_INITIALIZATION_VECTOR TESSEL_WSTR("IV")
#define CKP_BLOCK_LENGTH TESSEL_WSTR("BlockLength")

// ---------------------------------------------------------------------------------------------------------
// Records.
typedef enum {
    // Zero stands for no valid condition, so a record that was merely cleared does not grant
    // anything by accident.
    InvalidDirAc = 0,
    UserCreateDeleteDirAc = 1,
    AdminCreateDeleteDirAc = 2,
} CARD_DIRECTORY_ACCESS_CONDITION;

// The numbers cross the interface in CARD_FILE_INFO and in file creation, so they must not be
// renumbered; zero is again the invalid one.
typedef enum {
    InvalidAc = 0,
    EveryoneReadUserWriteAc = 1,
    UserWriteExecuteAc = 2,
    EveryoneReadAdminWriteAc = 3,
    UnknownAc = 4,
    UserReadWriteAc = 5,
    AdminReadWriteAc = 6,
} CARD_FILE_ACCESS_CONDITION;

// Members without a number count on from the one before, so the order is part of the interface:
// ExternalPinType is 1 and EmptyPinType 3. A new member may only go to the end.
typedef enum {
    AlphaNumericPinType = 0,
    ExternalPinType,
    ChallengeResponsePinType,
    EmptyPinType,
} SECRET_TYPE;

// What a PIN is for, numbered 0 to 6 by position; it does not replace the identifier, since two
// PINs may have the same purpose.
typedef enum {
    AuthenticationPin = 0,
    DigitalSignaturePin,
    EncryptionPin,
    NonRepudiationPin,
    AdministratorPin,
    PrimaryCardPin,
    UnblockOnlyPin,
} SECRET_PURPOSE;

// How long the host may keep a PIN after it was entered, numbered 0 to 3 by position.
typedef enum {
    PinCacheNormal = 0,
    PinCacheTimed,
    PinCacheNone,
    PinCacheAlwaysPrompt,
} PIN_CACHE_POLICY_TYPE;

typedef struct _PIN_CACHE_POLICY
{
    DWORD dwVersion;
    PIN_CACHE_POLICY_TYPE PinCachePolicyType;
    // Belongs to PinCacheTimed, where it is the time in seconds; the other policies have no use
    // for it.
    DWORD dwPinCachePolicyInfo;
} PIN_CACHE_POLICY, *PPIN_CACHE_POLICY;

// Describes one PIN. The cache policy is embedded, not pointed to, and brings a version of its
// own, so both version members have to be set. Size: six members of 4 bytes and the 12 of the
// policy make 36.
typedef struct _PIN_INFO
{
    DWORD dwVersion;
    SECRET_TYPE PinType;
    SECRET_PURPOSE PinPurpose;
    // The set of PINs of which one must be verified before this PIN may be changed: 0x02 names the
    // user PIN, not identifier 2.
    PIN_SET dwChangePermission;
    // The same kind of mask for unblocking; 0x04 lets the administrator PIN do it.
    PIN_SET dwUnblockPermission;
    PIN_CACHE_POLICY PinCachePolicy;
    DWORD dwFlags;
} PIN_INFO, *PPIN_INFO;

typedef struct _CARD_CAPABILITIES
{
    DWORD dwVersion;
    // TRUE says that the card side compresses certificates itself; with FALSE the host does it
    // before writing.
    BOOL fCertificateCompression;
    BOOL fKeyGen;
} CARD_CAPABILITIES, *PCARD_CAPABILITIES;

// A number the card cannot tell is given as CARD_DATA_VALUE_UNKNOWN.
typedef struct _CARD_FREE_SPACE_INFO
{
    DWORD dwVersion;
    DWORD dwBytesAvailable;
    DWORD dwKeyContainersAvailable;
    DWORD dwMaxKeyContainers;
} CARD_FREE_SPACE_INFO, *PCARD_FREE_SPACE_INFO;

// Describes a series of lengths in bits: from the minimum to the maximum in steps of
// dwIncrementalBitlen. Values of 1024, 4096 and 1024, for example, allow 1024, 2048, 3072 and
// 4096.
typedef struct _CARD_KEY_SIZES
{
    DWORD dwVersion;
    DWORD dwMinimumBitlen;
    DWORD dwDefaultBitlen;
    DWORD dwMaximumBitlen;
    DWORD dwIncrementalBitlen;
} CARD_KEY_SIZES, *PCARD_KEY_SIZES;

typedef struct _CARD_FILE_INFO
{
    DWORD dwVersion;
    DWORD cbFileSize;
    CARD_FILE_ACCESS_CONDITION AccessCondition;
} CARD_FILE_INFO, *PCARD_FILE_INFO;

// Public keys of one container, one slot for signature and one for key exchange. The minidriver
// allocates the keys with pfnCspAlloc and the host frees them; a key that does not exist has a
// null pointer and size 0.
typedef struct _CONTAINER_INFO
{
    DWORD dwVersion;
    DWORD dwReserved;
    DWORD cbSigPublicKey;
    PBYTE pbSigPublicKey;
    DWORD cbKeyExPublicKey;
    PBYTE pbKeyExPublicKey;
} CONTAINER_INFO, *PCONTAINER_INFO;

// Input and output of one signature. The host fills in container, hash algorithm and data; the
// minidriver allocates pbSignedData with pfnCspAlloc, sets its length, and the host frees it.
typedef struct _CARD_SIGNING_INFO
{
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    DWORD dwSigningFlags;
    ALG_ID aiHashAlg;
    PBYTE pbData;
    DWORD cbData;
    PBYTE pbSignedData;
    DWORD cbSignedData;
    // Version 2.
    LPVOID pPaddingInfo;
    // One of the CARD_PADDING values; it decides which padding structure pPaddingInfo points to.
    DWORD dwPaddingType;
} CARD_SIGNING_INFO, *PCARD_SIGNING_INFO;

// Decryption works in place: pbData holds the cryptogram on entry and the result on return, so
// cbData has both meanings in turn.
typedef struct _CARD_RSA_DECRYPT_INFO
{
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    PBYTE pbData;
    DWORD cbData;
    // Version 2.
    LPVOID pPaddingInfo;
    DWORD dwPaddingType;
} CARD_RSA_DECRYPT_INFO, *PCARD_RSA_DECRYPT_INFO;

// The first step of a key agreement: the card combines its key with the other side's public key
// and keeps the secret, handing out only an index to it.
typedef struct _CARD_DH_AGREEMENT_INFO
{
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwFlags;
    // Despite its name this is the length in bytes of the key at pbPublicKey.
    DWORD dwPublicKey;
    PBYTE pbPublicKey;
    PBYTE pbReserved;
    DWORD cbReserved;
    // Passed on to CARD_DERIVE_KEY to use the secret and to the destroy function to release it.
    BYTE bSecretAgreementIndex;  // out
} CARD_DH_AGREEMENT_INFO, *PCARD_DH_AGREEMENT_INFO;

// An opaque number wide enough for a pointer: 8 bytes in a 64-bit process, 4 in a 32-bit one.
typedef ULONG_PTR CARD_KEY_HANDLE, *PCARD_KEY_HANDLE;

// The second step of a key agreement: names a secret by its index and a derivation function, and
// receives either bytes in pbDerivedKey or, with CARD_RETURN_KEY_HANDLE, a handle in hKey.
typedef struct _CARD_DERIVE_KEY
{
    DWORD dwVersion;
    DWORD dwFlags;
    LPWSTR pwszKDF;
    BYTE bSecretAgreementIndex;
    PVOID pParameterList;  // NCryptBufferDesc*
    PBYTE pbDerivedKey;
    DWORD cbDerivedKey;
    // Version 2.
    LPWSTR pwszAlgId;
    DWORD dwKeyLen;
    CARD_KEY_HANDLE hKey;
} CARD_DERIVE_KEY, *PCARD_DERIVE_KEY;

// One encrypted piece. The functions that use it take a pointer and a separate count, so several
// pieces form an array.
typedef struct _CARD_ENCRYPTED_DATA
{
    PBYTE pbEncryptedData;
    DWORD cbEncryptedData;
} CARD_ENCRYPTED_DATA, *PCARD_ENCRYPTED_DATA;

// Variable-length records: the data follows the fixed part, at offsetof(record, pbData...).
typedef struct _CARD_AUTHENTICATE
{
    DWORD dwVersion;
    DWORD dwFlags;
    PIN_ID PinId;
    DWORD cbPinData;
    // Declared with one byte but cbPinData long. Compute sizes from the offset, not from sizeof,
    // which includes this byte and padding: a PIN of 8 bytes needs 16 + 8 = 24 bytes, while sizeof
    // is 20.
    BYTE pbPinData[1];
} CARD_AUTHENTICATE, *PCARD_AUTHENTICATE;

typedef struct _CARD_AUTHENTICATE_RESPONSE
{
    DWORD dwVersion;
    DWORD cbSessionPin;
    DWORD cAttemptsRemaining;
} CARD_AUTHENTICATE_RESPONSE, *PCARD_AUTHENTICATE_RESPONSE;

typedef struct _CARD_CHANGE_AUTHENTICATOR
{
    DWORD dwVersion;
    DWORD dwFlags;
    PIN_ID dwAuthenticatingPinId;
    DWORD cbAuthenticatingPinData;
    PIN_ID dwTargetPinId;
    DWORD cbTargetData;
    DWORD cRetryCount;
    // Holds two values in a row: first the authenticating PIN, then the target data, which begins
    // at pbData + cbAuthenticatingPinData. With two PINs of 8 bytes the record takes 28 + 8 + 8 =
    // 44 bytes. Both lengths have to be checked against the size received before either part is
    // read.
    BYTE pbData[1];
} CARD_CHANGE_AUTHENTICATOR, *PCARD_CHANGE_AUTHENTICATOR;

typedef struct _CARD_CHANGE_AUTHENTICATOR_RESPONSE
{
    DWORD dwVersion;
    DWORD cAttemptsRemaining;
} CARD_CHANGE_AUTHENTICATOR_RESPONSE, *PCARD_CHANGE_AUTHENTICATOR_RESPONSE;

typedef struct _CARD_IMPORT_KEYPAIR
{
    DWORD dwVersion;
    BYTE bContainerIndex;
    PIN_ID PinId;
    DWORD dwKeySpec;
    DWORD dwKeySize;
    DWORD cbInput;
    // The first of cbInput bytes. It lies at 24: four for the version, one for the index with
    // three of padding, and sixteen for the four members between.
    BYTE pbInput[1];
} CARD_IMPORT_KEYPAIR, *PCARD_IMPORT_KEYPAIR;

// The card's cache file (cardcf) and container map file (cmapfile) records.
typedef struct _CARD_CACHE_FILE_FORMAT
{
    BYTE bVersion;
    // The freshness members are change counters: a writer raises the one for what it changed, and
    // a reader that finds another value than it remembers drops its cached copy. Only a difference
    // matters, since a counter this small wraps round.
    BYTE bPinsFreshness;
    WORD wContainersFreshness;
    WORD wFilesFreshness;
} CARD_CACHE_FILE_FORMAT, *PCARD_CACHE_FILE_FORMAT;

// One entry of the container map, which is a plain array: an entry's position is the container
// index, so entries must not be moved or closed up when one is freed. Three containers take 3 * 86
// = 258 bytes.
typedef struct _CONTAINER_MAP_RECORD
{
    WCHAR wszGuid[MAX_CONTAINER_NAME_LEN + 1];
    BYTE bFlags;
    BYTE bReserved;
    // Zero when the container has no signature key; the next member says the same of the
    // key-exchange key.
    WORD wSigKeySizeBits;
    WORD wKeyExchangeKeySizeBits;
} CONTAINER_MAP_RECORD, *PCONTAINER_MAP_RECORD;

// ---------------------------------------------------------------------------------------------------------
// The function table.
typedef struct _CARD_DATA CARD_DATA, *PCARD_DATA;

// Host callbacks.
typedef LPVOID(WINAPI* PFN_CSP_ALLOC)(SIZE_T Size);
typedef LPVOID(WINAPI* PFN_CSP_REALLOC)(LPVOID Address, SIZE_T Size);
// Memory that passes between host and minidriver has to come from the host's allocator and go back
// through this function; mixing it with new or free would use two different heaps.
typedef void(WINAPI* PFN_CSP_FREE)(LPVOID Address);
typedef DWORD(WINAPI* PFN_CSP_CACHE_ADD_FILE)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags, PBYTE pbData,
                                              DWORD cbData);
// Hands out the data in a buffer the receiver has to free with pfnCspFree.
typedef DWORD(WINAPI* PFN_CSP_CACHE_LOOKUP_FILE)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags, PBYTE* ppbData,
                                                 PDWORD pcbData);
typedef DWORD(WINAPI* PFN_CSP_CACHE_DELETE_FILE)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CSP_PAD_DATA)(PCARD_SIGNING_INFO pSigningInfo, DWORD cbMaxWidth, DWORD* pcbPaddedBuffer,
                                        PBYTE* ppbPaddedBuffer);
// Translates the host's own secret handle into the index under which the card side keeps the
// secret.
typedef DWORD(WINAPI* PFN_CSP_GET_DH_AGREEMENT)(PCARD_DATA pCardData, PVOID hSecretAgreement,
                                                BYTE* pbSecretAgreementIndex, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CSP_UNPAD_DATA)(PCARD_RSA_DECRYPT_INFO pRSADecryptInfo, DWORD* pcbUnpaddedData,
                                          PBYTE* ppbUnpaddedData);

// Card functions.
typedef DWORD(WINAPI* PFN_CARD_ACQUIRE_CONTEXT)(PCARD_DATA pCardData, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_DELETE_CONTEXT)(PCARD_DATA pCardData);
typedef DWORD(WINAPI* PFN_CARD_QUERY_CAPABILITIES)(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities);
typedef DWORD(WINAPI* PFN_CARD_DELETE_CONTAINER)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved);
typedef DWORD(WINAPI* PFN_CARD_CREATE_CONTAINER)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                                 DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData);
typedef DWORD(WINAPI* PFN_CARD_GET_CONTAINER_INFO)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                                   PCONTAINER_INFO pContainerInfo);
typedef DWORD(WINAPI* PFN_CARD_AUTHENTICATE_PIN)(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                                 PDWORD pcAttemptsRemaining);
// The challenge is allocated by the minidriver and freed by the caller; the response to it goes to
// the authenticate function that follows.
typedef DWORD(WINAPI* PFN_CARD_GET_CHALLENGE)(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData);
typedef DWORD(WINAPI* PFN_CARD_AUTHENTICATE_CHALLENGE)(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                                       PDWORD pcAttemptsRemaining);
typedef DWORD(WINAPI* PFN_CARD_UNBLOCK_PIN)(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                                            DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData,
                                            DWORD cRetryCount, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_CHANGE_AUTHENTICATOR)(PCARD_DATA pCardData, LPWSTR pwszUserId,
                                                     PBYTE pbCurrentAuthenticator, DWORD cbCurrentAuthenticator,
                                                     PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                                     DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining);
typedef DWORD(WINAPI* PFN_CARD_DEAUTHENTICATE)(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_CREATE_DIRECTORY)(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                                                 CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
typedef DWORD(WINAPI* PFN_CARD_DELETE_DIRECTORY)(PCARD_DATA pCardData, LPSTR pszDirectoryName);
typedef DWORD(WINAPI* PFN_CARD_CREATE_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                            DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition);
typedef DWORD(WINAPI* PFN_CARD_READ_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                          DWORD dwFlags, PBYTE* ppbData, PDWORD pcbData);
typedef DWORD(WINAPI* PFN_CARD_WRITE_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                           DWORD dwFlags, PBYTE pbData, DWORD cbData);
typedef DWORD(WINAPI* PFN_CARD_DELETE_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                            DWORD dwFlags);
// The names come back as one block, each ended by a NUL and the list by one more: "cmapfile" and
// "ksc00" take 9 + 6 + 1 = 16 bytes, the size reported.
typedef DWORD(WINAPI* PFN_CARD_ENUM_FILES)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                                           LPDWORD pdwcbFileName, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_FILE_INFO)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                              PCARD_FILE_INFO pCardFileInfo);
typedef DWORD(WINAPI* PFN_CARD_QUERY_FREE_SPACE)(PCARD_DATA pCardData, DWORD dwFlags,
                                                 PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo);
typedef DWORD(WINAPI* PFN_CARD_QUERY_KEY_SIZES)(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags,
                                                PCARD_KEY_SIZES pKeySizes);
typedef DWORD(WINAPI* PFN_CARD_SIGN_DATA)(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo);
typedef DWORD(WINAPI* PFN_CARD_RSA_DECRYPT)(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo);
typedef DWORD(WINAPI* PFN_CARD_CONSTRUCT_DH_AGREEMENT)(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo);
// Version 5.
typedef DWORD(WINAPI* PFN_CARD_DERIVE_KEY)(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo);
// Takes the index from CARD_DH_AGREEMENT_INFO; each agreement that succeeded needs this call, also
// when the derivation after it failed.
typedef DWORD(WINAPI* PFN_CARD_DESTROY_DH_AGREEMENT)(PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags);
// Version 6.
typedef DWORD(WINAPI* PFN_CARD_GET_CHALLENGE_EX)(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                                 PDWORD pcbChallengeData, DWORD dwFlags);
// The session PIN outputs matter only when CARD_AUTHENTICATE_GENERATE_SESSION_PIN is set.
typedef DWORD(WINAPI* PFN_CARD_AUTHENTICATE_EX)(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData,
                                                DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                                PDWORD pcAttemptsRemaining);
typedef DWORD(WINAPI* PFN_CARD_CHANGE_AUTHENTICATOR_EX)(PCARD_DATA pCardData, DWORD dwFlags,
                                                        PIN_ID dwAuthenticatingPinId, PBYTE pbAuthenticatingPinData,
                                                        DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                                        PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                                        PDWORD pcAttemptsRemaining);
// The parameter is a set although it is called PinId: the administrator PIN is 0x04 here, and
// passing the identifier 2 would name the user PIN.
typedef DWORD(WINAPI* PFN_CARD_DEAUTHENTICATE_EX)(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_CONTAINER_PROPERTY)(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                                       PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_SET_CONTAINER_PROPERTY)(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                                       PBYTE pbData, DWORD cbDataLen, DWORD dwFlags);
// pdwDataLen receives the length, so a caller can learn the size it needs before it provides the
// buffer.
typedef DWORD(WINAPI* PFN_CARD_GET_PROPERTY)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                             PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_SET_PROPERTY)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                                             DWORD dwFlags);
// Version 7.
typedef DWORD(WINAPI* PFN_MD_IMPORT_SESSION_KEY)(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                                 PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput);
typedef DWORD(WINAPI* PFN_MD_ENCRYPT_DATA)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                           PBYTE pbInput, DWORD cbInput, DWORD dwFlags,
                                           PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData);
typedef DWORD(WINAPI* PFN_CARD_IMPORT_SESSION_KEY)(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                                   LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey,
                                                   PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_SHARED_KEY_HANDLE)(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput,
                                                      PBYTE* ppbOutput, PDWORD pcbOutput, PCARD_KEY_HANDLE phKey);
typedef DWORD(WINAPI* PFN_CARD_GET_ALGORITHM_PROPERTY)(PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty,
                                                       PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_KEY_PROPERTY)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                                 PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_SET_KEY_PROPERTY)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                                 PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_DESTROY_KEY)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey);
typedef DWORD(WINAPI* PFN_CARD_PROCESS_ENCRYPTED_DATA)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey,
                                                       LPCWSTR pwszSecureFunction, PCARD_ENCRYPTED_DATA pEncryptedData,
                                                       DWORD cEncryptedData, PBYTE pbOutput, DWORD cbOutput,
                                                       PDWORD pdwOutputLen, DWORD dwFlags);
// Differs from the older creation function by the last argument, which names the PIN that is to
// guard the new container.
typedef DWORD(WINAPI* PFN_CARD_CREATE_CONTAINER_EX)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                                    DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId);

// The table both sides share. It is a binary contract: each side reaches members by their offset,
// so none may be removed, inserted or reordered, and additions go to the end under a new version.
// A side must not touch members above the version agreed in dwVersion.
struct _CARD_DATA
{
    // Filled by the host.
    DWORD dwVersion;
    PBYTE pbAtr;
    DWORD cbAtr;
    LPWSTR pwszCardName;
    PFN_CSP_ALLOC pfnCspAlloc;
    PFN_CSP_REALLOC pfnCspReAlloc;
    PFN_CSP_FREE pfnCspFree;
    PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
    PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
    PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
    // Opaque to the minidriver, which only hands it back as the first argument of the three cache
    // callbacks.
    PVOID pvCacheContext;
    PFN_CSP_PAD_DATA pfnCspPadData;
    SCARDCONTEXT hSCardCtx;
    SCARDHANDLE hScard;
    // Owned by the minidriver.
    PVOID pvVendorSpecific;
    // Filled by the minidriver.
    PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
    PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
    PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
    PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
    PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
    PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
    PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
    PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
    PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
    PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
    PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
    PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
    PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
    // This slot and the next carry nothing, but they keep every later pointer at its offset.
    LPVOID pvUnused3;
    LPVOID pvUnused4;
    PFN_CARD_CREATE_FILE pfnCardCreateFile;
    PFN_CARD_READ_FILE pfnCardReadFile;
    PFN_CARD_WRITE_FILE pfnCardWriteFile;
    PFN_CARD_DELETE_FILE pfnCardDeleteFile;
    PFN_CARD_ENUM_FILES pfnCardEnumFiles;
    PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
    PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
    PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
    PFN_CARD_SIGN_DATA pfnCardSignData;
    PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
    PFN_CARD_CONSTRUCT_DH_AGREEMENT pfnCardConstructDHAgreement;
    // Version 5.
    PFN_CARD_DERIVE_KEY pfnCardDeriveKey;
    PFN_CARD_DESTROY_DH_AGREEMENT pfnCardDestroyDHAgreement;
    // A host callback, like pfnCspUnpadData below, although it stands among the minidriver's
    // functions: it has to be read, not filled in.
    PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;
    // Version 6.
    PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
    PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
    PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
    PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
    PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
    PFN_CARD_GET_PROPERTY pfnCardGetProperty;
    PFN_CARD_SET_PROPERTY pfnCardSetProperty;
    // Version 7.
    PFN_CSP_UNPAD_DATA pfnCspUnpadData;
    PFN_MD_IMPORT_SESSION_KEY pfnMDImportSessionKey;
    PFN_MD_ENCRYPT_DATA pfnMDEncryptData;
    PFN_CARD_IMPORT_SESSION_KEY pfnCardImportSessionKey;
    PFN_CARD_GET_SHARED_KEY_HANDLE pfnCardGetSharedKeyHandle;
    PFN_CARD_GET_ALGORITHM_PROPERTY pfnCardGetAlgorithmProperty;
    PFN_CARD_GET_KEY_PROPERTY pfnCardGetKeyProperty;
    PFN_CARD_SET_KEY_PROPERTY pfnCardSetKeyProperty;
    PFN_CARD_DESTROY_KEY pfnCardDestroyKey;
    PFN_CARD_PROCESS_ENCRYPTED_DATA pfnCardProcessEncryptedData;
    PFN_CARD_CREATE_CONTAINER_EX pfnCardCreateContainerEx;
};

// ---------------------------------------------------------------------------------------------------------
// The layout the Windows hosts expect.
static_assert(sizeof(PIN_INFO) == 36 && sizeof(PIN_CACHE_POLICY) == 12);
static_assert(sizeof(CARD_CAPABILITIES) == 12 && sizeof(CARD_FREE_SPACE_INFO) == 16);
static_assert(sizeof(CARD_KEY_SIZES) == 20 && sizeof(CARD_FILE_INFO) == 12);
static_assert(sizeof(CARD_AUTHENTICATE_RESPONSE) == 12 && sizeof(CARD_CHANGE_AUTHENTICATOR_RESPONSE) == 8);
// Pins the start of the variable data; code that computes record sizes from these offsets depends
// on it.
static_assert(offsetof(CARD_AUTHENTICATE, pbPinData) == 16 && offsetof(CARD_CHANGE_AUTHENTICATOR, pbData) == 28);
static_assert(offsetof(CARD_IMPORT_KEYPAIR, pbInput) == 24);
// Both are stored in card files, so they must have no padding. The map record is 40 characters of
// 2 bytes and 6 bytes more, 86, which also fails to compile if WCHAR is not 16 bits wide.
static_assert(sizeof(CARD_CACHE_FILE_FORMAT) == 6 && sizeof(CONTAINER_MAP_RECORD) == 86);
#if defined(_WIN64) || (!defined(_WIN32) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu)
// 63 members, each in a slot of 8 bytes: the two DWORDs, dwVersion and cbAtr, are padded to full
// slots.
static_assert(sizeof(CARD_DATA) == 504);
// Twelve slots come before hSCardCtx (96), and the context and card handles must fill 8 bytes each
// for pvVendorSpecific to land at 112.
static_assert(offsetof(CARD_DATA, hSCardCtx) == 96 && offsetof(CARD_DATA, pvVendorSpecific) == 112);
static_assert(offsetof(CARD_DATA, pfnCardDeleteContext) == 120 && offsetof(CARD_DATA, pfnCardDeriveKey) == 328);
static_assert(offsetof(CARD_DATA, pfnCardGetChallengeEx) == 352 && offsetof(CARD_DATA, pfnCspUnpadData) == 416);
static_assert(offsetof(CARD_DATA, pfnCardCreateContainerEx) == 496);
static_assert(sizeof(CARD_SIGNING_INFO) == 72 && offsetof(CARD_SIGNING_INFO, pbData) == 24 &&
              offsetof(CARD_SIGNING_INFO, pPaddingInfo) == 56 && offsetof(CARD_SIGNING_INFO, dwPaddingType) == 64);
static_assert(sizeof(CARD_RSA_DECRYPT_INFO) == 48 && offsetof(CARD_RSA_DECRYPT_INFO, pbData) == 16 &&
              offsetof(CARD_RSA_DECRYPT_INFO, dwPaddingType) == 40);
// The byte-sized output index follows cbReserved at 36, and padding fills the record up to 40.
static_assert(sizeof(CARD_DH_AGREEMENT_INFO) == 40 && offsetof(CARD_DH_AGREEMENT_INFO, pbPublicKey) == 16 &&
              offsetof(CARD_DH_AGREEMENT_INFO, bSecretAgreementIndex) == 36);
static_assert(sizeof(CARD_DERIVE_KEY) == 72 && offsetof(CARD_DERIVE_KEY, pParameterList) == 24 &&
              offsetof(CARD_DERIVE_KEY, hKey) == 64);
static_assert(sizeof(CONTAINER_INFO) == 40 && offsetof(CONTAINER_INFO, pbSigPublicKey) == 16 &&
              offsetof(CONTAINER_INFO, pbKeyExPublicKey) == 32);
static_assert(sizeof(CARD_ENCRYPTED_DATA) == 16);
#else
// The same 63 slots at 4 bytes each; every offset here is half of its 64-bit counterpart.
static_assert(sizeof(CARD_DATA) == 252);
static_assert(offsetof(CARD_DATA, pvVendorSpecific) == 56 && offsetof(CARD_DATA, pfnCardDeleteContext) == 60);
static_assert(offsetof(CARD_DATA, pfnCardDeriveKey) == 164 && offsetof(CARD_DATA, pfnCardGetChallengeEx) == 176);
static_assert(offsetof(CARD_DATA, pfnCspUnpadData) == 208 && offsetof(CARD_DATA, pfnCardCreateContainerEx) == 248);
// Eleven and seven members of 4 bytes, the container index counting as 4 with its padding.
static_assert(sizeof(CARD_SIGNING_INFO) == 44 && sizeof(CARD_RSA_DECRYPT_INFO) == 28);
static_assert(sizeof(CARD_DH_AGREEMENT_INFO) == 32 && sizeof(CARD_DERIVE_KEY) == 40);
static_assert(sizeof(CONTAINER_INFO) == 24 && sizeof(CARD_ENCRYPTED_DATA) == 8);
#endif
