// Registrations of the ANY DEFINED BY types of the authentication and information frameworks.
#pragma once

namespace scframework::asn1 {

/// Registers, once per process and in this order, the entries of the authentication framework
/// (algorithm parameters and certificate attributes) and of the information framework with the
/// runtime's table, and returns the number of entries (the same on every call). Every
/// translation unit that includes a generated header of this library notes it as a filler of the
/// ANY tables (whatever the linker keeps, it keeps this), and the first look-up in the tables runs
/// it (scframework::asn1::mend::ensureAnyTables), so loading the library builds no table.
int registerCommonAnyTypes();

}  // namespace scframework::asn1
