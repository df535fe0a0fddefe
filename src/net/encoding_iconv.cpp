// Differences from the Encoding Standard's own indexes that remain, because
// glibc's tables are used as they are:
//   - koi8-u: glibc's KOI8-U lacks the two Belarusian letters at 0xAE/0xBE;
//   - after an invalid multi-byte sequence, decoding resumes at the byte after
//     the lead byte (the Standard sometimes consumes the trail byte too).
// Bytes the windows-* code pages leave undefined in 0x80-0x9F decode to the C1
// control of the same value, as the Standard's indexes have them; 0x80 in gbk
// and gb18030 is the euro sign.
#include "net/encoding_iconv.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <type_traits>

#include "net/unicode.h"

namespace larkwell::net::encoding_detail {

namespace {

struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

std::string iconv_name(std::string_view name) {
    if (name == "ibm866") return "IBM866";
    if (name == "iso-8859-8-i") return "ISO-8859-8";
    if (name.starts_with("iso-8859-")) return "ISO-8859-" + std::string(name.substr(9));
    if (name == "koi8-r") return "KOI8-R";
    if (name == "koi8-u") return "KOI8-U";
    if (name == "macintosh") return "MACINTOSH";
    if (name == "windows-874") return "CP874";
    if (name.starts_with("windows-")) return "CP" + std::string(name.substr(8));
    if (name == "x-mac-cyrillic") return "MAC-CYRILLIC";
    if (name == "gbk" || name == "gb18030") return "GB18030";
    if (name == "big5") return "BIG5-HKSCS";
    if (name == "euc-jp") return "EUC-JP";
    if (name == "iso-2022-jp") return "ISO-2022-JP";
    if (name == "shift_jis") return "CP932";
    if (name == "euc-kr") return "CP949";
    return std::string(name);
}

}  // namespace

bool decode_with_iconv(std::string_view bytes, std::string_view name, std::string& out) {
    iconv_t raw = iconv_open("UTF-8", iconv_name(name).c_str());
    if (raw == reinterpret_cast<iconv_t>(-1)) return false;
    IconvHandle cd(raw);
    const bool windows = name.starts_with("windows-");
    const bool gb = name == "gbk" || name == "gb18030";

    char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
    std::size_t in_left = bytes.size();
    char buffer[4096];
    while (in_left > 0) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t rc = iconv(cd.get(), &in, &in_left, &out_ptr, &out_left);
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        if (errno == EINVAL) {  // truncated sequence at the end
            out += "\xEF\xBF\xBD";
            break;
        }
        auto b = static_cast<unsigned char>(*in);
        if (windows && b >= 0x80 && b <= 0x9F) {
            append_utf8(out, b);
        } else if (gb && b == 0x80) {
            append_utf8(out, 0x20AC);
        } else {
            out += "\xEF\xBF\xBD";
        }
        ++in;
        --in_left;
    }
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    iconv(cd.get(), nullptr, nullptr, &out_ptr, &out_left);  // ends a shift state
    out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
    return true;
}

}  // namespace larkwell::net::encoding_detail
