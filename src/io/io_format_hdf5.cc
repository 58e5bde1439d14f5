// Format 3: an HDF5 file with the groups "/Header", "/Parameters", "/Config"
// and one group per data group holding elements, with a dataset per field.
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "build/build_info.h"
#include "data/allvars.h"
#include "data/macros.h"
#include "io/hdf5_util.h"
#include "io/io.h"
#include "io/io_format.h"
#include "io/plain_files.h"

namespace
{
class hdf5_format : public io_format
{
 public:
  explicit hdf5_format(IO_Def &io)
      : io_format(io), dsets((size_t)io.N_IO_Fields * io.N_DataGroups, -1), fspaces((size_t)io.N_IO_Fields * io.N_DataGroups, -1)
  {
  }

  piece_block written_as(int blocknr) const override;
  void create(const char *name, const long long *ntot_type) override;
  void add_block(int blocknr, const int *typelist, long long count, const long long *ntot_type) override;
  void write_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, const char *buf) override;
  void close_written(const long long *ntot_type) override;

  void read_header(const char *fname, header_purpose purpose) override;
  void locate_blocks(const long long *npart, const field_in_file *plan, int *stored) override;
  void open_group(int g, const piece_block *blocks, int nblocks, long long n) override;
  void read_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, int ahead, char *buf) override;
  void close_group(int g, const piece_block *blocks, int nblocks) override;
  void close_read(const long long *npart) override;

  void write_dataset_attributes(hid_t hdf5_dataset, int blocknr);
  void write_parameters_attributes_in_hdf5(hid_t handle);
  void write_compile_time_options_in_hdf5(hid_t handle);

 private:
  const char *fname = nullptr;
  hid_t file = -1, headergrp = -1, paramsgrp = -1, configgrp = -1;
  hid_t grp[MAX_DATAGROUPS];
  // writing: per field and group; reading: per field of the open group
  std::vector<hid_t> dsets, fspaces;

  // The HDF5 helpers end the run as soon as a call fails; the library reports
  // the failure first through this hook, which removes the incomplete file.
  struct discard_hook
  {
    io_streamcount *owner = nullptr;
    H5E_auto2_t chained   = nullptr;
    void *chained_data    = nullptr;
  } hook;
  static herr_t discard_on_hdf5_error(hid_t estack, void *client_data);

  void close_datagroups(const long long *n);
  int float_bytes_in_file(hid_t grp, int blocknr);
  hid_t open_dataset_for_reading(hid_t grp, int blocknr, int g, long long n);
  void check_dataset_shape(hid_t dset, int blocknr, int type, long long n);
};

// Chooses piece [first, first + pc) of a dataset in the file space and
// returns the matching memory space, which the caller closes after the transfer.
hid_t select_piece(hid_t fspace, int rank, hsize_t first, int pc, int values_per_block)
{
  hsize_t start[2] = {first, 0};
  hsize_t count[2] = {(hsize_t)pc, (hsize_t)values_per_block};
  my_H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
  return my_H5Screate_simple(rank, count, nullptr);
}

// HDF5 clamps integers that do not fit the memory type; a clamped ID or count
// is silently wrong data, so such a conversion is refused instead.
H5T_conv_ret_t refuse_integer_overflow(H5T_conv_except_t except, hid_t, hid_t dst, void *, void *, void *flag)
{
  if((except == H5T_CONV_EXCEPT_RANGE_HI || except == H5T_CONV_EXCEPT_RANGE_LOW) && H5Tget_class(dst) == H5T_INTEGER)
    {
      *static_cast<bool *>(flag) = true;
      return H5T_CONV_ABORT;
    }
  return H5T_CONV_UNHANDLED;
}

// H5Dread that stops on integer values the memory type cannot hold.
void read_hdf5_checked(hid_t dset, hid_t memtype, hid_t mspace, hid_t fspace, void *buf, const char *fname, const char *dsname, int type)
{
  static bool overflow;
  static hid_t dxpl = -1;
  if(dxpl < 0)
    {
      dxpl = H5Pcreate(H5P_DATASET_XFER);
      if(dxpl < 0 || H5Pset_type_conv_cb(dxpl, refuse_integer_overflow, &overflow) < 0)
        FATAL_ERROR("cannot set up the checked HDF5 read of dataset '%s'\n", dsname);
    }
  overflow      = false;
  herr_t status = H5Dread(dset, memtype, mspace, fspace, dxpl, buf);
  if(overflow)
    FATAL_ERROR("file '%s': dataset '%s' of particle type %d holds integers that do not fit the %d-byte type of this build\n", fname, dsname,
                type, (int)H5Tget_size(memtype));
  if(status < 0)
    FATAL_ERROR("file '%s': error reading dataset '%s' of particle type %d\n", fname, dsname, type);
}

int rank_of(const IO_Field &f) { return f.values_per_block == 1 ? 1 : 2; }

/* ------------------------------------------------------------------------ */
/* writing                                                                  */
/* ------------------------------------------------------------------------ */

herr_t hdf5_format::discard_on_hdf5_error(hid_t estack, void *client_data)
{
  discard_hook *h = static_cast<discard_hook *>(client_data);
  if(h->owner->discard_on_error || !h->owner->discard_with_it.empty())
    printf("%s", h->owner->discard_incomplete_file());
  return h->chained ? h->chained(estack, h->chained_data) : 0;
}

// A field of the other kind of number (integer or floating) than in memory
// is converted by HDF5; otherwise the piece already holds the file's type.
piece_block hdf5_format::written_as(int blocknr) const
{
  const IO_Field &f = io.IO_Fields[blocknr];
  if(file_type_of(f.type_in_file_output).integer != memory_type_of(f.type_in_memory).integer)
    return {blocknr, io.get_bytes_per_memory_blockelement(blocknr, 0), true};
  return {blocknr, io.get_bytes_per_file_value(blocknr) * f.values_per_block, false};
}

void hdf5_format::create(const char *name, const long long *ntot_type)
{
  H5Eget_auto2(H5E_DEFAULT, &hook.chained, &hook.chained_data);
  hook.owner = &io;
  H5Eset_auto2(H5E_DEFAULT, discard_on_hdf5_error, &hook);
  io.discard_on_error = name;
  fname               = name;

  file      = my_H5Fcreate(name, H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  headergrp = my_H5Gcreate(file, "/Header", 0);
  io.write_header_fields(headergrp);
  paramsgrp = my_H5Gcreate(file, "/Parameters", 0);
  write_parameters_attributes_in_hdf5(paramsgrp);
  configgrp = my_H5Gcreate(file, "/Config", 0);
  write_compile_time_options_in_hdf5(configgrp);

  for(int g = 0; g < io.N_DataGroups; g++)
    if(ntot_type[g] > 0)
      {
        char gname[256];
        io.get_datagroup_name(g, gname);
        grp[g] = my_H5Gcreate(file, gname, 0);
      }
}

void hdf5_format::add_block(int blocknr, const int *typelist, long long, const long long *ntot_type)
{
  const IO_Field &f = io.IO_Fields[blocknr];
  for(int g = 0; g < io.N_DataGroups; g++)
    if(typelist[g])
      {
        size_t k        = (size_t)blocknr * io.N_DataGroups + g;
        hsize_t dims[2] = {(hsize_t)ntot_type[g], (hsize_t)f.values_per_block};
        fspaces[k]      = my_H5Screate_simple(rank_of(f), dims, nullptr);
        dsets[k]        = my_H5Dcreate(grp[g], f.datasetname, io.get_hdf5_outputtype_of_block(blocknr), fspaces[k], H5P_DEFAULT);
        write_dataset_attributes(dsets[k], blocknr);
        io.byte_count += (long long)io.get_bytes_per_file_value(blocknr) * ntot_type[g] * f.values_per_block;
      }
}

void hdf5_format::write_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, const char *buf)
{
  for(int j = 0; j < nblocks; j++)
    {
      const piece_block &b = blocks[j];
      const IO_Field &f    = io.IO_Fields[b.blocknr];
      size_t k             = (size_t)b.blocknr * io.N_DataGroups + g;
      hid_t mspace         = select_piece(fspaces[k], rank_of(f), at, pc, f.values_per_block);
      hid_t mtype          = b.by_hdf5 ? io.get_hdf5_memorytype_of_block(b.blocknr) : io.get_hdf5_outputtype_of_block(b.blocknr);
      my_H5Dwrite(dsets[k], mtype, mspace, fspaces[k], H5P_DEFAULT, buf, f.datasetname);
      my_H5Sclose(mspace, H5S_SIMPLE);
      buf += (size_t)b.bytes * pc;
    }

  // Hands the pieces written so far to the disk without waiting for them, so
  // that the final fsync has little left to wait for. Only a hint: errors
  // surface at that fsync.
  void *handle = nullptr;
  if(H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle)
    sync_file_range(*static_cast<int *>(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Groups were opened only for types present in the file; they are closed in
// reverse order of opening.
void hdf5_format::close_datagroups(const long long *n)
{
  for(int g = io.N_DataGroups - 1; g >= 0; g--)
    if(n[g] > 0)
      {
        char gname[256];
        io.get_datagroup_name(g, gname);
        my_H5Gclose(grp[g], gname);
      }
}

void hdf5_format::close_written(const long long *ntot_type)
{
  for(size_t k = 0; k < dsets.size(); k++)
    if(dsets[k] >= 0)
      {
        my_H5Dclose(dsets[k], io.IO_Fields[k / io.N_DataGroups].datasetname);
        my_H5Sclose(fspaces[k], H5S_SIMPLE);
      }
  close_datagroups(ntot_type);
  my_H5Gclose(configgrp, "/Config");
  my_H5Gclose(paramsgrp, "/Parameters");
  my_H5Gclose(headergrp, "/Header");
  my_H5Fclose(file, fname);
  H5Eset_auto2(H5E_DEFAULT, hook.chained, hook.chained_data);
}

void hdf5_format::write_dataset_attributes(hid_t hdf5_dataset, int blocknr)
{
  const IO_Field &f = io.IO_Fields[blocknr];
  if(!f.hasunit)
    return;

  double a = All.ComovingIntegrationOn ? f.a : 0;
  double h = All.ComovingIntegrationOn ? f.h : 0;
  write_scalar_attribute(hdf5_dataset, "a_scaling", &a, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(hdf5_dataset, "h_scaling", &h, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(hdf5_dataset, "length_scaling", &f.L, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(hdf5_dataset, "mass_scaling", &f.M, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(hdf5_dataset, "velocity_scaling", &f.V, H5T_NATIVE_DOUBLE);
  write_scalar_attribute(hdf5_dataset, "to_cgs", &f.c, H5T_NATIVE_DOUBLE);
}

void hdf5_format::write_parameters_attributes_in_hdf5(hid_t handle)
{
  for(int i = 0; i < All.NParameters; i++)
    {
      switch(All.ParametersType[i])
        {
          case PARAM_DOUBLE:
            write_scalar_attribute(handle, All.ParametersTag[i], All.ParametersValue[i], H5T_NATIVE_DOUBLE);
            break;
          case PARAM_STRING:
            write_string_attribute(handle, All.ParametersTag[i], (const char *)All.ParametersValue[i]);
            break;
          case PARAM_INT:
            write_scalar_attribute(handle, All.ParametersTag[i], All.ParametersValue[i], H5T_NATIVE_INT);
            break;
        }
    }
}

void hdf5_format::write_compile_time_options_in_hdf5(hid_t handle)
{
  for(int i = 0; i < NumCompileTimeOptions; i++)
    {
      const compile_time_option &o = CompileTimeOptions[i];
      if(o.value)
        {
          double v = atof(o.value);
          write_scalar_attribute(handle, o.name, &v, H5T_NATIVE_DOUBLE);
        }
      else
        write_string_attribute(handle, o.name, "");
    }
}

/* ------------------------------------------------------------------------ */
/* reading                                                                  */
/* ------------------------------------------------------------------------ */

// The data are read from the file once the header has been interpreted
// (locate_blocks), so nothing stays open here.
void hdf5_format::read_header(const char *name, header_purpose)
{
  bool other;
  if(!is_regular_file(name, &other) && other)
    FATAL_ERROR("the particle file `%s' is not a regular file\n", name);
  io.read_header_fields(name);
  fname = name;
}

// Bytes per element of a dataset that holds IEEE single- or double-precision
// values (either byte order) for a floating-point field: such a dataset is
// read as native floats or doubles and converted with the other fields of its
// piece, which is cheaper than HDF5's conversion. 0 for every other dataset,
// which HDF5 converts (and whose errors are reported when it is opened for
// reading); other floating-point layouts of 4 or 8 bytes may hold values no
// native float can.
int hdf5_format::float_bytes_in_file(hid_t grp, int blocknr)
{
  const IO_Field &f = io.IO_Fields[blocknr];
  if(memory_type_of(f.type_in_memory).integer)
    return 0;
  hid_t dset = my_H5Dopen_if_existing(grp, f.datasetname);
  if(dset < 0)
    return 0;
  int bytes   = 0;
  hid_t ftype = H5Dget_type(dset);
  if(ftype >= 0)
    {
      if(H5Tequal(ftype, H5T_IEEE_F32LE) > 0 || H5Tequal(ftype, H5T_IEEE_F32BE) > 0)
        bytes = 4 * f.values_per_block;
      else if(H5Tequal(ftype, H5T_IEEE_F64LE) > 0 || H5Tequal(ftype, H5T_IEEE_F64BE) > 0)
        bytes = 8 * f.values_per_block;
      H5Tclose(ftype);
    }
  H5Dclose(dset);
  return bytes;
}

void hdf5_format::locate_blocks(const long long *npart, const field_in_file *plan, int *stored)
{
  file = my_H5Fopen(fname, H5F_ACC_RDONLY, H5P_DEFAULT);
  for(int g = 0; g < io.N_DataGroups; g++)
    if(npart[g] > 0)
      {
        char gname[256];
        io.get_datagroup_name(g, gname);
        grp[g] = my_H5Gopen(file, gname);
      }

  for(int blocknr = 0; blocknr < io.N_IO_Fields; blocknr++)
    if(plan[blocknr] == FIELD_READ)
      for(int g = 0; g < io.N_DataGroups; g++)
        if(npart[g] > 0)
          stored[(size_t)blocknr * io.N_DataGroups + g] = float_bytes_in_file(grp[g], blocknr);
}

void hdf5_format::check_dataset_shape(hid_t dset, int blocknr, int type, long long n)
{
  const IO_Field &f = io.IO_Fields[blocknr];
  hid_t space       = H5Dget_space(dset);
  int rank          = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  hsize_t d[2]      = {0, 0};
  if(rank >= 1 && rank <= 2)
    H5Sget_simple_extent_dims(space, d, nullptr);
  if(space >= 0)
    H5Sclose(space);

  if(rank != rank_of(f) || d[0] != (hsize_t)n || (rank == 2 && d[1] != (hsize_t)f.values_per_block))
    FATAL_ERROR(
        "file '%s': dataset '%s' of particle type %d has shape (rank %d: %llu x %llu), expected %lld elements of %d values as "
        "the header says\n",
        io.current_fname, f.datasetname, type, rank, (unsigned long long)d[0], (unsigned long long)d[1], n, f.values_per_block);
}

// Opens the dataset of a field for one group; returns -1 for an optional field
// that the file does not have (it is zero-filled), ends the run otherwise.
hid_t hdf5_format::open_dataset_for_reading(hid_t grp, int blocknr, int g, long long n)
{
  const IO_Field &f = io.IO_Fields[blocknr];
  hid_t dset        = my_H5Dopen_if_existing(grp, f.datasetname);
  if(dset < 0)
    {
      H5E_auto2_t func;
      void *cdata;
      H5Eget_auto2(H5E_DEFAULT, &func, &cdata);
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
      htri_t exists = H5Lexists(grp, f.datasetname, H5P_DEFAULT);
      H5Eset_auto2(H5E_DEFAULT, func, cdata);
      if(exists > 0)
        FATAL_ERROR("file '%s': dataset '%s' of particle type %d exists but cannot be opened\n", fname, f.datasetname, g);
      if(f.read_flag == READ_REQUIRED)
        FATAL_ERROR("file '%s': required dataset '%s' is missing for particle type %d\n", fname, f.datasetname, g);
      printf("\tDataset %s not present for particle type %d, using zero.\n", f.datasetname, g);
      return -1;
    }
  check_dataset_shape(dset, blocknr, g, n);
  hid_t ftype = H5Dget_type(dset);
  // HDF5 would truncate floating-point values into integers without a word
  if(memory_type_of(f.type_in_memory).integer && H5Tget_class(ftype) != H5T_INTEGER)
    FATAL_ERROR("file '%s': dataset '%s' of particle type %d holds %s values where integers are expected\n", fname, f.datasetname, g,
                H5Tget_class(ftype) == H5T_FLOAT ? "floating-point" : "non-integer");
  io.byte_count += (long long)H5Tget_size(ftype) * n * f.values_per_block;
  H5Tclose(ftype);
  return dset;
}

void hdf5_format::open_group(int g, const piece_block *blocks, int nblocks, long long n)
{
  for(int j = 0; j < nblocks; j++)
    {
      const IO_Field &f = io.IO_Fields[blocks[j].blocknr];
      dsets[j] = fspaces[j] = -1;
      if(f.type_in_memory == MEM_MY_FILEOFFSET)
        continue;
      dsets[j] = open_dataset_for_reading(grp[g], blocks[j].blocknr, g, n);
      if(dsets[j] >= 0 && (fspaces[j] = H5Dget_space(dsets[j])) < 0)
        FATAL_ERROR("file '%s': no dataspace for dataset '%s'\n", fname, f.datasetname);
    }
}

void hdf5_format::read_piece(int g, const piece_block *blocks, int nblocks, long long at, int pc, int, char *buf)
{
  for(int j = 0; j < nblocks; j++)
    {
      const piece_block &b = blocks[j];
      const IO_Field &f    = io.IO_Fields[b.blocknr];
      if(b.bytes == 0)
        continue;
      if(dsets[j] < 0)
        memset(buf, 0, (size_t)pc * b.bytes);
      else
        {
          hid_t mspace = select_piece(fspaces[j], rank_of(f), at, pc, f.values_per_block);
          hid_t mtype  = b.by_hdf5                            ? io.get_hdf5_memorytype_of_block(b.blocknr)
                         : b.bytes == 4 * f.values_per_block ? H5T_NATIVE_FLOAT
                                                              : H5T_NATIVE_DOUBLE;
          read_hdf5_checked(dsets[j], mtype, mspace, fspaces[j], buf, fname, f.datasetname, g);
          my_H5Sclose(mspace, H5S_SIMPLE);
        }
      buf += (size_t)pc * b.bytes;
    }
}

void hdf5_format::close_group(int, const piece_block *blocks, int nblocks)
{
  for(int j = 0; j < nblocks; j++)
    {
      if(dsets[j] >= 0)
        my_H5Dclose(dsets[j], io.IO_Fields[blocks[j].blocknr].datasetname);
      if(fspaces[j] >= 0)
        my_H5Sclose(fspaces[j], H5S_SIMPLE);
      dsets[j] = fspaces[j] = -1;
    }
}

void hdf5_format::close_read(const long long *npart)
{
  close_datagroups(npart);
  my_H5Fclose(file, fname);
}
}  // namespace

std::unique_ptr<io_format> make_hdf5_format(IO_Def &io) { return std::make_unique<hdf5_format>(io); }
