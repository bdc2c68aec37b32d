// Strings and their temporary hashes, the same on every build. The hashes
// were computed apart from the library (MD5 from another implementation,
// the scramble written out anew), so both builds are held to the same bytes.
#ifndef QM_TEMPORARY_HASH_TABLE_H
#define QM_TEMPORARY_HASH_TABLE_H

#include "qmutil.h"

struct TemporaryHashCase {
    const char *what;
    const QMWCHAR *text;
    const char *hash;  // 16 bytes in lower-case hex
};

// A name of 256 characters, the longest a directory name can be (a wide
// literal joined with plain ones is wide throughout).
#define QM_X10 "xxxxxxxxxx"
#define QM_X50 QM_X10 QM_X10 QM_X10 QM_X10 QM_X10
#define QM_LONGEST_NAME \
    QM_TEXT("CN=") QM_X50 QM_X50 QM_X50 QM_X50 QM_X10 QM_X10 QM_X10 QM_X10 "xxxxxxxxx.O=C"

inline const TemporaryHashCase *TemporaryHashTable(size_t *count)
{
    static const TemporaryHashCase table[] = {
        {"empty string: MD5 of the empty message", QM_TEXT(""),
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"workstation name", QM_TEXT("CN=WS1.OU=Sales.O=Corp"),
         "ff23ff665ae26d71fe4d98cf92f9b43d"},
        {"the same name in lower case: no folding", QM_TEXT("cn=ws1.ou=sales.o=corp"),
         "80739999bfd5dcc6f4d20526948874f9"},
        {"user name", QM_TEXT("Administrator"), "05e6bb0f35676fb7e3d8fd1ef99736f1"},
        {"units above 0xFF and a surrogate pair",
         QM_TEXT("Gr\u00fc\u00dfe \U0001D11E \u03a9"), "30ff978ee0cd47f5684c653fe21933ea"},
        {"256 characters", QM_LONGEST_NAME, "f3ffb4b1658a050fcc36df80a4535de2"},
        // Scrambling turns unit 14 of 18 into 0x0000: only 28 bytes are hashed.
        {"scrambled copy holds a zero unit", QM_TEXT("CN=User4864.O=Corp"),
         "685f190774faa2ca1f20d05237f22042"},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

#undef QM_LONGEST_NAME
#undef QM_X50
#undef QM_X10

#endif
