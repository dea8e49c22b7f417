// The command families: each file of this folder lists its commands here,
// and CommandTable.cpp puts the lists into the one table.
#pragma once

#include <span>

#include "simulator/CommandTable.h"

namespace QuorSim {

std::span<const Command> DeviceCommands();        // device, random, access rights, files, labels, indexes
std::span<const Command> SymmetricKeyCommands();  // generation, import, export, LMK and KEK conversions
std::span<const Command> CipherCommands();        // block-cipher modes, CBC-MAC, HMAC, CCM, GCM
std::span<const Command> HashCommands();          // hash init, update, final
std::span<const Command> AsymKeyCommands();       // public keys, pair generation, asymmetric LMK ciphers
std::span<const Command> RsaCommands();           // RSA session keys, envelopes, cipher, signatures
std::span<const Command> Sm2Commands();           // SM2 session keys, envelopes, cipher, signatures, key exchange

}  // namespace QuorSim
