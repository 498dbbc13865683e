#pragma once
// Sorts a list and drops the repeated entries: lists of names and addresses
// are compared and reported in one order, each entry once.
#include <algorithm>
#include <vector>

template <class T>
void SortUnique(std::vector<T>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}
