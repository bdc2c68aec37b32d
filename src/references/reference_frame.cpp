// The reading of "DM:Policy" that the reference readers share: the transfer
// buffers, every reply part, and one local block per value.
#include "references/reference_frame.h"

#include "attributes/transfer_buffers.h"

#include "frame/scope_guard.h"
#include "frame/events.h"

namespace {

const QMWCHAR kPolicyAttribute[] = QM_TEXT("DM:Policy");

} // namespace

QM_INTERNAL int32_t QMReadPolicyReferences(DirContext context, const QMWCHAR *name,
                                           const QMReferenceReader *reader)
{
    if (reader->answered) *reader->answered = false;
    QMAttributeReadBuffers buffers;
    int32_t code = buffers.Open(context, kPolicyAttribute);
    if (code != 0) return reader->refused_buffer_code ? reader->refused_buffer_code : code;
    const DirBuffer reply = buffers.reply();
    const DirBuffer request = buffers.request();

    // Only a failure or an examined value sets the result, so that how the
    // directory splits the values into parts does not change the answer.
    int32_t result = 0;
    bool stop = false;
    int32_t iteration = DIR_ITERATION_START;
    do {
        code = ReadEntry(context, name, DIR_INFO_NAMES_AND_VALUES, 0, request, &iteration, reply);
        // An absent object or attribute is an answer too; a server that is
        // down, a refused bind or an unknown tree is none.
        if (reader->answered &&
            (code == 0 || code == DIR_ERR_NO_SUCH_OBJECT || code == DIR_ERR_NO_SUCH_ATTRIBUTE))
            *reader->answered = true;
        if (code != 0) {
            // The package reader reads a place; the other two read a package.
            if (reader->read_error_event == QM_EVENT_PACKAGE_READ_FAILED)
                QMEmit({.id = reader->read_error_event, .place = name, .code = code});
            else
                QMEmit({.id = reader->read_error_event, .package = name, .code = code});
            result = code;
            break;
        }
        uint32_t attributes_left = 0;
        ReplyAttributeCount(context, reply, &attributes_left);
        while (!stop && attributes_left > 0) {
            --attributes_left;
            QMWCHAR attribute_name[DIR_ATTRIBUTE_NAME_UNITS] = {};
            uint32_t values_left = 0;
            uint32_t syntax = 0;
            code = NextReplyAttribute(context, reply, attribute_name, &values_left, &syntax);
            if (code != 0) {
                result = code;
                continue;
            }
            while (!stop && values_left > 0) {
                --values_left;
                uint32_t size = 0;
                code = NextValueSize(context, reply, syntax, &size);
                if (code != 0) {
                    result = code;
                    continue;
                }
                void *block = LocalAlloc(LMEM_ZEROINIT, static_cast<SIZE_T>(size) + 2);
                if (!block) {
                    result = reader->refused_block_code;
                    stop = true;
                    break;
                }
                QMScopeGuard free_block([block] { LocalFree(block); });
                code = NextReplyValue(context, reply, DIR_SYNTAX_POLICY_REFERENCE, block);
                if (code != 0) {
                    result = code;
                    continue;
                }
                bool done = false;
                result = reader->examine(reader->state,
                                         static_cast<const DirPolicyReference *>(block), &done);
                if (done) stop = true;
            }
        }
    } while (!stop && iteration != DIR_ITERATION_START);

    buffers.Release();
    return result;
}
