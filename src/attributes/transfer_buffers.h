/*
 * The two transfer buffers of one attribute read: the reply, then the
 * request, which is prepared as a read of that one attribute. Released
 * request first, then reply, by Release() or when the holder goes out of
 * scope, whichever comes first.
 */
#ifndef QMUTIL_TRANSFER_BUFFERS_H
#define QMUTIL_TRANSFER_BUFFERS_H

#include "frame/platform.h"

class QMAttributeReadBuffers {
public:
    QMAttributeReadBuffers() = default;
    ~QMAttributeReadBuffers() { Release(); }
    QMAttributeReadBuffers(const QMAttributeReadBuffers &) = delete;
    QMAttributeReadBuffers &operator=(const QMAttributeReadBuffers &) = delete;

    /* Allocates the reply and the request (0xFC00 bytes each), then
     * PrepareRequest(context, 3, request) and RequestAttribute(context,
     * request, attribute_name), whose codes are not examined. 0, or the code
     * of the allocation that failed; nothing is held then. */
    int32_t Open(DirContext context, const QMWCHAR *attribute_name)
    {
        Release();
        int32_t code = AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply_);
        if (code != 0) return code;
        has_reply_ = true;
        code = AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request_);
        if (code != 0) {
            Release();
            return code;
        }
        has_request_ = true;
        PrepareRequest(context, DIR_REQUEST_READ, request_);
        RequestAttribute(context, request_, attribute_name);
        return 0;
    }

    /* ReleaseTransferBuffer for the request, then for the reply; once. */
    void Release()
    {
        if (has_request_) {
            has_request_ = false;
            ReleaseTransferBuffer(request_);
        }
        if (has_reply_) {
            has_reply_ = false;
            ReleaseTransferBuffer(reply_);
        }
    }

    DirBuffer reply() const { return reply_; }
    DirBuffer request() const { return request_; }

private:
    DirBuffer reply_ = 0;
    DirBuffer request_ = 0;
    bool has_reply_ = false;
    bool has_request_ = false;
};

#endif
