/*
 * Runs a release action when the scope that took a resource ends, on every
 * path out of it. Written where the resource is taken, so that taking and
 * releasing stand side by side.
 */
#ifndef QMUTIL_SCOPE_GUARD_H
#define QMUTIL_SCOPE_GUARD_H

#include <utility>

template <typename Release>
class QMScopeGuard {
public:
    explicit QMScopeGuard(Release release) : release_(std::move(release)) {}
    ~QMScopeGuard()
    {
        if (armed_) release_();
    }
    QMScopeGuard(const QMScopeGuard &) = delete;
    QMScopeGuard &operator=(const QMScopeGuard &) = delete;

    /* Releases now, once; the guard then does nothing more. */
    void ReleaseNow()
    {
        if (armed_) {
            armed_ = false;
            release_();
        }
    }

private:
    Release release_;
    bool armed_ = true;
};

#endif
