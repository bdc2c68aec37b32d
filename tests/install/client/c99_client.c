/* qmutil.h under C99 with -pedantic: the version macros and a call with a
 * string made without u"..." literals, which C99 does not have. */
#include <stdio.h>
#include <string.h>

#include <qmutil.h>

#if QMUTIL_VERSION != ((QMUTIL_VERSION_MAJOR << 16) | (QMUTIL_VERSION_MINOR << 8) | QMUTIL_VERSION_PATCH)
#error QMUTIL_VERSION does not match its parts
#endif

int main(void)
{
    static const char text[] = "CN=WS1.OU=Sales.O=Corp";
    QMWCHAR name[sizeof text];
    uint8_t hash[16];
    size_t i;
    int32_t result;

    for (i = 0; i < sizeof text; ++i) name[i] = (QMWCHAR)(unsigned char)text[i];
    result = QMGetTemporaryHash(name, hash);
    if (result != QM_ERROR_SUCCESS) {
        fprintf(stderr, "QMGetTemporaryHash: %d\n", (int)result);
        return 1;
    }
    printf("version %s\n", QMUTIL_VERSION_STRING);
    for (i = 0; i < 16; ++i) printf("%02x", hash[i]);
    printf("\n");
    return 0;
}
