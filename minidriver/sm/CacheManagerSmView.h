// The stack manager's view of the session's shared cache: EF.CardAccess, passwords, session keys, the send
// sequence counter and the credential-entry flag of a reader, kept in the session's CacheManager so that every
// process of the session takes over the secure-messaging session that one of them opened.
#pragma once

#include "minidriver/sm/SmCacheView.h"

namespace tessel::minidriver {

class CacheManager;

class CacheManagerSmView : public SmCacheView
{
public:
    /// The manager is borrowed (the process-wide registry owns it) and must outlive the view.
    explicit CacheManagerSmView(CacheManager& manager) : m_manager(manager) {}

    TESSEL_SM_CACHE_VIEW_OVERRIDES

private:
    CacheManager& m_manager;
};

}  // namespace tessel::minidriver
