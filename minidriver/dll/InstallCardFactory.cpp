// The deliverable builds the edition's card object for every context it acquires.
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/VareskCardFactory.h"

namespace {

struct InstallCardFactory
{
    InstallCardFactory() { tessel::minidriver::setSmartcardFactory(&tessel::minidriver::makeVareskSmartcard); }
} g_installCardFactory;

}  // namespace
