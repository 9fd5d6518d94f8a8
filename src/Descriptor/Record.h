#pragma once

#include <tolm/ISerializableObject.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm_internal {

// Words of the descriptor and batch records: unsigned 32-bit little-endian,
// whatever the host's byte order.
namespace record {

constexpr uint32_t kDescriptorSignature = 0x7064;
constexpr uint32_t kBatchSignature = 0x01007064;

inline bool hasSignature(uint32_t flags) noexcept {
    return (flags & tolm::ISerializableObject::NoSignature) == 0;
}
inline uint32_t signatureSize(uint32_t flags) noexcept { return hasSignature(flags) ? 4u : 0u; }

inline bool writeWord(tolm::IArchive& archive, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return archive.write(bytes, sizeof(bytes));
}

inline bool readWord(tolm::IArchive& archive, uint32_t& value) {
    uint8_t bytes[4] = {};
    if (!archive.read(bytes, sizeof(bytes))) return false;
    value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
            uint32_t{bytes[3]} << 24;
    return true;
}

enum class SignatureCheck { Ok, ReadFailed, Mismatch };

// Reads the leading signature word and compares it with `expected`, unless
// `flags` leave the signature out (then Ok without reading).
inline SignatureCheck readSignature(tolm::IArchive& archive, uint32_t flags, uint32_t expected) {
    if (!hasSignature(flags)) return SignatureCheck::Ok;
    uint32_t signature = 0;
    if (!readWord(archive, signature)) return SignatureCheck::ReadFailed;
    return signature == expected ? SignatureCheck::Ok : SignatureCheck::Mismatch;
}

}  // namespace record
}  // namespace tolm_internal
