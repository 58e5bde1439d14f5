#ifndef VORTAN_IO_IO_TAGS_H
#define VORTAN_IO_IO_TAGS_H

// Message tags of the particle-file engine, on the communicator of the
// object that writes or reads. Within a file group the tasks are served
// strictly in turn, so a tag names one step of the exchange.
enum io_tags
{
  TAG_IO_START         = 10,  // task 0 -> a writer: its turn to write (one int)
  TAG_IO_TOTALS        = 10,  // writer -> the others of its group: the file's counts for the header
  TAG_IO_HEADER        = 11,  // reader -> the others of its group: the header bytes
  TAG_IO_PIECE         = 12,  // between a writer or reader and a task of its group: one piece
  TAG_IO_ELEMENT_SIZES = 13,  // reader -> the others of its group: bytes per element as stored
  TAG_IO_DONE          = 14,  // a writer -> task 0: its file is complete
  TAG_IO_COUNT         = 24,  // each task of a group -> the others: its element count of a group
  TAG_IO_LOCAL_COUNTS  = 37,  // the others of a group -> the writer: their counts for the header
};

#endif
