// The user-information objects passed with the outcome of action 4: the
// INimboUserInfo itself and the profile, link list and links it hands out.
// Each is a plain COM object with an interlocked count, made with one
// reference that its receiver owns.
#pragma once

#include <cstdint>
#include <memory>

#include "client/NimboInterfaces.h"
#include "standin/nimbolib/State.h"

namespace standin {

// A new user-information object over a snapshot of the profile; the
// NIMBO_STANDIN_FLAG_UNTERMINATED_* switches in `flags` shape its fields.
// The caller owns its one reference.
INimboUserInfo* NewUserInfo(std::shared_ptr<const ProfileData> spProfile, std::int32_t flags, std::int32_t kernelId);

// Number of such objects alive.
std::int32_t LiveObjects();

// Writes `text` into a caller's buffer of `size` bytes as GetField and the
// readers do: with a terminator, cut to fit; or, unterminated, filling all
// `size` bytes with the text over and over and no terminator. Returns the
// number of bytes written before any terminator.
std::uint32_t WriteText(const std::string& text, char* buffer, std::uint32_t size, bool unterminated);

}  // namespace standin
