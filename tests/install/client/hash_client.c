/* Loads nothing by hand: linked against the installed libqmutil, it answers
 * the entry point and prints the temporary hash of a name. */
#include <stdio.h>

#include <qmutil.h>

int main(void)
{
    static const QMWCHAR name[] = QM_TEXT("CN=WS1.OU=Sales.O=Corp");
    uint8_t hash[16];
    int32_t result;
    int i;

    if (DllEntry(NULL, 1, NULL) != 1 || DllEntry(NULL, 4, NULL) != 0) {
        fprintf(stderr, "DllEntry answered wrongly\n");
        return 1;
    }
    result = QMGetTemporaryHash(name, hash);
    if (result != QM_ERROR_SUCCESS) {
        fprintf(stderr, "QMGetTemporaryHash: %d\n", (int)result);
        return 1;
    }
    for (i = 0; i < 16; ++i) printf("%02x", hash[i]);
    printf("\n");
    return 0;
}
