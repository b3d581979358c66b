/*
 * Fills the row-keyboard hooks from the transcript controller and hands them to a RowKeys made on
 * the list.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/transcript_keys.h"

#include "UserInterface/Base/row_keys.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"

#include <QListView>

void installTranscriptKeys(ConversationMessagesViewController* transcript, QListView* list)
{
    RowKeys::Hooks keys;
    keys.canBeCurrent = [transcript](int row) { return transcript->isMessageRow(row); };
    // Scans the visible rows from the bottom up and takes the first message row. It gives -1 when
    // none qualifies or when the range is empty (first below 0).
    keys.startRow = [transcript, canBeCurrent = keys.canBeCurrent] {
        const auto [first, last] = transcript->rangeOfVisibleRows();
        for (int row = last; first >= 0 && row >= first; --row)
            if (canBeCurrent(row)) return row;
        return -1;
    };
    keys.press = [transcript](int row) {
        // Date rows are not bubble cells, so the cast fails and the key does nothing.
        if (auto* cell = dynamic_cast<MessageBubbleTableCellView*>(transcript->viewForRow(row))) cell->press();
    };
    keys.beforeFirstRow = [transcript](bool toTheStart) { transcript->loadOlderMessagesForKeyboard(toTheStart); };
    new RowKeys(list, std::move(keys));
}
