/*
 * Turns a snapshot of configuration and link into the status record for display. A forced state
 * wins over a missing link, and a missing link over the link's own status; invalid output is
 * applied last and overrides them. The watch keeps the last underrun total between calls, so a
 * brief underrun stays visible for a while.
 */
#include "watermark/status_update.h"

#include <algorithm>

namespace watermark {

void FillStatusRecord(WmVu& vu, const StatusSource& source, UnderrunWatch* watch,
                      std::chrono::steady_clock::time_point now) {
    bool flagsSet = false;
    // State 2 reads as NotUsed, other nonzero values as Off. cur_id and cur_channel keep what an
    // earlier call left.
    if (source.forcedState != 0) {
        vu.status = source.forcedState == 2 ? tresil_status::NotUsed : tresil_status::Off;
        vu.error = false;
        vu.display_error = false;
        flagsSet = true;
    } else if (!source.hasLink) {
        vu.status = source.active ? tresil_status::CreateFail : tresil_status::Off;
        vu.cur_id = 0;
        vu.cur_channel.clear();
    } else {
        vu.status = static_cast<tresil_status>(source.linkStatus);
        if (source.hasHandle && source.active) {
            vu.cur_channel.assign(source.channel);
            vu.cur_id = source.watermarkId != 0 ? source.watermarkId : source.channelId;
        } else {
            vu.cur_id = 0;
            vu.cur_channel.clear();
        }
        if (vu.status == tresil_status::Running && watch != nullptr) {
            if (source.underrunTotal != watch->lastUnderrunTotal) {
                watch->lastUnderrunTotal = source.underrunTotal;
                watch->changedAt = now;
            }
            // If the total goes from 3 to 4, Underrun shows until kUnderrunShown has passed since
            // that change was noticed; with the total resting at 4, Running then returns.
            if (source.underrunTotal != 0 && now - watch->changedAt <= kUnderrunShown) {
                vu.status = tresil_status::Underrun;
                vu.error = true;
                vu.display_error = source.active;
                flagsSet = true;
            }
        }
    }
    if (!flagsSet) {
        using enum tresil_status;
        const bool fine = vu.status == Off || vu.status == Running || vu.status == NotUsed;
        vu.error = !fine;
        vu.display_error = !fine && source.active;
    }
    vu.channels_name.assign(source.channelNames.begin(), source.channelNames.end());
    // std::unique drops neighbouring duplicates, so sorting must come first: b, a, b becomes a, b.
    std::sort(vu.channels_name.begin(), vu.channels_name.end());
    vu.channels_name.erase(std::unique(vu.channels_name.begin(), vu.channels_name.end()),
                           vu.channels_name.end());
    if (source.invalidOutput) {
        vu.status = tresil_status::InvalidOutput;
        vu.error = true;
    }
    vu.showstatus = vu.status != tresil_status::Running;
    vu.show.channelname = !source.channelKeyPresent;
}

}  // namespace watermark
