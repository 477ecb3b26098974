// Start-up registrations of the ANY DEFINED BY types of the authentication and information frameworks.
#pragma once

namespace scframework::asn1 {

/// Registers, once per process and in this order, the entries of the authentication framework
/// (algorithm parameters and certificate attributes) and of the information framework with the
/// runtime's table, and returns the number of entries (the same on every call). Every
/// translation unit that includes a generated header of this library calls it during static
/// initialisation, so the table is filled before any decoding and whatever the linker keeps.
int registerCommonAnyTypes();

}  // namespace scframework::asn1
