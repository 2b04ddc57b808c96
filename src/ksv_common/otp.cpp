/*
 * Translates an installer OTP id into the field number and byte length, then has the secure world
 * read that field.
 */
#include "ksv_common/otp.h"

#include "ksv_common/log.h"
#include "tee_client/tee_client.h"

namespace {

constexpr std::uint32_t OTP_OP_READ = 0;

// Compares every pair at compile time, so two ids cannot silently read the same field.
constexpr bool field_numbers_distinct()
{
    for (std::size_t i = 0; i < otp_field_map.size(); ++i)
        for (std::size_t j = i + 1; j < otp_field_map.size(); ++j)
            if (otp_field_map[i] == otp_field_map[j])
                return false;
    return true;
}
static_assert(field_numbers_distinct(), "two OTP ids share a field number");

}  // namespace

int ksv_otp_read(int otp_id, std::uint8_t *buf, int *len_out)
{
    // The unsigned cast turns -1 into a huge value, so one comparison rejects negative ids as well
    // as 58 and above.
    if (static_cast<unsigned>(otp_id) >= static_cast<unsigned>(OTP_ID_COUNT)) {
        KSV_LOG(LOG_DEBUG, "type not support!!");
        return -1;
    }
    const int length = otp_field_length(otp_id);
    const std::uint32_t field = otp_field_map[static_cast<std::size_t>(otp_id)];
    if (ksv_tee_otp_operate(OTP_OP_READ, field, buf, static_cast<std::uint32_t>(length)) < 0) {
        KSV_LOG(LOG_DEBUG, "otp operate fail!!");
        return -1;
    }
    *len_out = length;
    return 0;
}
