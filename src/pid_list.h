#ifndef TOVIK_PID_LIST_H
#define TOVIK_PID_LIST_H

// A growing list of items named by a process id, with a lookup by id for
// the lists that need one. The program keeps to the C library (no C++
// runtime), so the list grows with realloc and reports a failure to grow
// instead of throwing.

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

template <typename Item> struct PidList {
    Item *items;
    size_t count;
    size_t room;
    size_t *slots;  // with an index: open addressing by id, item + 1, 0 for a free slot
    size_t slot_count;
    bool indexed;
};

template <typename Item> PidList<Item> pid_list(bool indexed)
{
    return PidList<Item>{nullptr, 0, 0, nullptr, 0, indexed};
}

inline pid_t id_of(pid_t id)
{
    return id;
}

template <typename Item> size_t *slot_of(const PidList<Item> &list, pid_t id)
{
    size_t at = (static_cast<size_t>(id) * 2654435761U) & (list.slot_count - 1);
    while (list.slots[at] != 0 && id_of(list.items[list.slots[at] - 1]) != id)
        at = (at + 1) & (list.slot_count - 1);
    return &list.slots[at];
}

// The item named id, or nullptr (only in a list with an index).
template <typename Item> Item *find(const PidList<Item> &list, pid_t id)
{
    if (list.slot_count == 0)
        return nullptr;
    const size_t slot = *slot_of(list, id);
    return slot == 0 ? nullptr : &list.items[slot - 1];
}

// Grows the index to keep it at most half full, with every item in it.
template <typename Item> bool grow_index(PidList<Item> *list)
{
    if (2 * (list->count + 1) <= list->slot_count)
        return true;
    const size_t slot_count = list->slot_count == 0 ? 1024 : 2 * list->slot_count;
    void *slots = calloc(slot_count, sizeof *list->slots);
    if (slots == nullptr)
        return false;
    free(list->slots);
    list->slots = static_cast<size_t *>(slots);
    list->slot_count = slot_count;
    for (size_t i = 0; list->items != nullptr && i < list->count; ++i)
        *slot_of(*list, id_of(list->items[i])) = i + 1;
    return true;
}

// Adds item at the end. Returns it, or nullptr when there is no memory for
// one more. In a list with an index, an id already there is not added
// again: the item that holds it is returned.
template <typename Item> Item *add(PidList<Item> *list, const Item &item)
{
    if (list->indexed) {
        Item *present = find(*list, id_of(item));
        if (present != nullptr)
            return present;
        if (!grow_index(list))
            return nullptr;
    }
    if (list->count == list->room) {
        const size_t room = list->room == 0 ? 64 : 2 * list->room;
        void *grown = realloc(list->items, room * sizeof *list->items);
        if (grown == nullptr)
            return nullptr;
        list->items = static_cast<Item *>(grown);
        list->room = room;
    }
    if (list->items == nullptr)
        return nullptr;
    list->items[list->count] = item;
    if (list->indexed)
        *slot_of(*list, id_of(item)) = list->count + 1;
    return &list->items[list->count++];
}

template <typename Item> void empty(PidList<Item> *list)
{
    list->count = 0;
    if (list->slots != nullptr)
        memset(list->slots, 0, list->slot_count * sizeof *list->slots);
}

template <typename Item> void release(PidList<Item> *list)
{
    free(list->items);
    free(list->slots);
    *list = pid_list<Item>(list->indexed);
}

#endif
