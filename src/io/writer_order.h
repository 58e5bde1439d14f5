#ifndef VORTAN_IO_WRITER_ORDER_H
#define VORTAN_IO_WRITER_ORDER_H

// A task's place in the writer list by which task 0 hands out the turns at
// the files: the first task of every node, then the second, ..., so that the
// nodes share the load of the file system from the start.
struct seq_data
{
  int thistask, rankinnode, thisnode;
  bool operator<(const seq_data &b) const
  {
    if(rankinnode != b.rankinnode)
      return rankinnode < b.rankinnode;
    if(thisnode != b.thisnode)
      return thisnode < b.thisnode;
    return thistask < b.thistask;
  }
};

#endif
