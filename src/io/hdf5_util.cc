/*
 * Wraps HDF5 calls so that a failure ends the run with a message naming the operation, the file
 * and the cause HDF5 recorded. HDF5_FATAL_IN first reads the error stack through
 * hdf5_failure_detail, which walks it with note_cause and looks up the file with file_name_of, and
 * then turns off HDF5's own error printing. The file also builds a half-precision memory type with
 * a soft conversion to and from native float and double, and 48- and 128-bit integer types. It
 * also gives helpers that read and write scalar, vector and string attributes through the
 * wrappers, so each step is checked.
 */
#include "io/hdf5_util.h"

#include <cstring>

#include "data/macros.h"
#include "io/half.h"

// Negative until the set-up functions below create the types; a negative hid_t is never a valid
// identifier.
hid_t Halfprec_memtype = -1;
hid_t Int48_memtype = -1;
hid_t Int128_memtype = -1;

namespace
{
// Filled during one walk of the error stack: the innermost message and the first system error text
// met on the way up.
struct failure_cause
{
  char innermost[600] = "";
  char system[300]    = "";
};

// Walk callback: n counts the records from the innermost one, and returning 0 continues the walk;
// a record without a description is skipped.
herr_t note_cause(unsigned n, const H5E_error2_t *e, void *data)
{
  failure_cause *c = static_cast<failure_cause *>(data);
  if(!e->desc)
    return 0;
  // Walking upward, record 0 is the innermost one, the lowest-level report of the failure.
  if(n == 0)
    snprintf(c->innermost, sizeof(c->innermost), "%s", e->desc);
  // the file drivers quote the system's error: "..., error message = '...', ..."
  const char *m = strstr(e->desc, "error message = '");
  // Only the first quoted system error is kept, which is the innermost one. Its text runs to the
  // next quote, or to the end of the description if none closes it: "..., error message =
  // 'Permission denied', ..." gives Permission denied.
  if(m && !c->system[0])
    {
      m += strlen("error message = '");
      const char *end = strchr(m, '\'');
      int len         = end ? (int)(end - m) : (int)strlen(m);
      snprintf(c->system, sizeof(c->system), "%.*s", len, m);
    }
  return 0;
}
}  // namespace

// An object may be gone once its close has failed, so the name of its file
// is taken before; returns the object.
static hid_t file_name_of(hid_t obj, char *buf, size_t len)
{
  // An invalid identifier, or one whose file name cannot be read, leaves the name empty, and the
  // message then has no file line.
  buf[0] = 0;
  if(obj >= 0 && H5Iis_valid(obj) > 0 && H5Fget_name(obj, buf, len) < 0)
    buf[0] = 0;
  // Returning obj lets this call sit in the argument list of a close call, so the name is read
  // before the close runs.
  return obj;
}

// What HDF5 recorded about the call that just failed, read before any other
// call clears it: the cause (the system's error where the file driver saw
// one, else the innermost message), then the file of the object.
static void hdf5_failure_detail(hid_t obj, const char *fname, char *buf, size_t len)
{
  failure_cause c;
  // The walk comes first: the lookups below are HDF5 calls too, and after them the stack would no
  // longer describe the failed call.
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, note_cause, &c);

  char name[1024] = "";
  // A name taken before a close wins over asking the object, which may no longer exist.
  if(fname)
    snprintf(name, sizeof(name), "%s", fname);
  else
    file_name_of(obj, name, sizeof(name));

  int n = 0;
  buf[0] = 0;
  // Each part is written only if there is room: if the file line already fills buf, the cause is
  // left out instead of being written past the end.
  if(name[0])
    n = snprintf(buf, len, "file: '%s'\n", name);
  // The system's error is preferred because it says why the file driver failed; the innermost HDF5
  // message is the fallback.
  const char *cause = c.system[0] ? c.system : c.innermost;
  if(cause[0] && n >= 0 && (size_t)n < len)
    snprintf(buf + n, len - n, "cause: %s\n", cause);
}

// The message names the failed operation, the file and HDF5's cause. HDF5's
// own error printing is switched off before the run goes down, so the log
// ends with this message rather than a stack dump from every task.
#define HDF5_FATAL_IN(obj, fname, fmt, ...)                            \
  do                                                                   \
    {                                                                  \
      char detail_[2048];                                              \
      hdf5_failure_detail(obj, fname, detail_, sizeof(detail_));       \
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);                     \
      FATAL_ERROR(fmt "%s", ##__VA_ARGS__, detail_);                   \
    }                                                                  \
  while(0)
// For calls with no object to take a file name from: the message then has only the cause.
#define HDF5_FATAL(...) HDF5_FATAL_IN(-1, nullptr, __VA_ARGS__)

void my_create_HDF5_halfprec_handler(void)
{
  // H5open sets up the library and its native types before H5T_NATIVE_FLOAT is copied.
  H5open();

  Halfprec_memtype = H5Tcopy(H5T_NATIVE_FLOAT);
  // A copy of the native float given the IEEE binary16 layout: sign at bit 15, a 5-bit exponent
  // from bit 10, a 10-bit mantissa from bit 0, exponent bias 15, two bytes. A failure at any step
  // is reported as a failure of the whole set-up.
  if(Halfprec_memtype < 0 || H5Tset_fields(Halfprec_memtype, 15, 10, 5, 0, 10) < 0 ||
     H5Tset_size(Halfprec_memtype, 2) < 0 || H5Tset_ebias(Halfprec_memtype, 15) < 0 ||
     H5Tset_precision(Halfprec_memtype, 16) < 0)
    HDF5_FATAL("Error detected in HDF5: unable to set up the half-precision datatype\n");

  // A soft path is offered for float pairs in general, not just for this type with itself; the
  // INIT step of hdf5_conv_half declines the pairs it cannot convert.
  if(H5Tregister(H5T_PERS_SOFT, "half-converter", Halfprec_memtype, Halfprec_memtype, hdf5_conv_half) < 0)
    HDF5_FATAL("Error detected in HDF5: unable to register the half-precision conversion\n");
}

void my_create_HDF5_special_integer_types(void)
{
  H5open();

  // The precision is raised past the size of the native base type; HDF5 then grows the size to
  // hold the bits, to 6 and to 16 bytes.
  Int48_memtype = H5Tcopy(H5T_NATIVE_UINT32);
  if(Int48_memtype < 0 || H5Tset_precision(Int48_memtype, 48) < 0)
    HDF5_FATAL("Error detected in HDF5: unable to set up the 48-bit integer datatype\n");

  Int128_memtype = H5Tcopy(H5T_NATIVE_UINT64);
  if(Int128_memtype < 0 || H5Tset_precision(Int128_memtype, 128) < 0)
    HDF5_FATAL("Error detected in HDF5: unable to set up the 128-bit integer datatype\n");
}

namespace
{
// The other side of a half conversion must be a native float or double; HDF5
// offers every floating-point pair to a soft path, and anything we cannot
// convert (long double, half to half of another layout) is declined here.
bool half_pair_supported(hid_t src, hid_t dst)
{
  // Exactly one side must be the half type: half to half and pairs without a half are both
  // refused.
  bool src_half = H5Tequal(src, Halfprec_memtype) > 0;
  bool dst_half = H5Tequal(dst, Halfprec_memtype) > 0;
  if(src_half == dst_half)
    return false;
  // The other side is told apart by size alone: 4 and 8 bytes are taken as float and double, and
  // any other width is declined.
  size_t other = src_half ? H5Tget_size(dst) : H5Tget_size(src);
  return other == 4 || other == 8;
}
}  // namespace

herr_t hdf5_conv_half(hid_t src, hid_t dst, H5T_cdata_t *cdata, size_t nelmts, size_t buf_str, size_t bkg_str, void *buf,
                      void *background, hid_t plist)
{
  // HDF5 sends INIT when it sets up the path, CONV for each batch of elements and FREE when it
  // drops the path; any other command is refused.
  switch(cdata->command)
    {
      case H5T_CONV_INIT:
        // Returning -1 at INIT tells HDF5 that this path does not apply to the pair.
        if(!half_pair_supported(src, dst))
          return -1;
        // The conversion works in buf alone and needs no background buffer.
        cdata->need_bkg = H5T_BKG_NO;
        return 0;

      case H5T_CONV_FREE:
        return 0;

      case H5T_CONV_CONV:
        {
          // The sizes give the direction: 2 bytes is the half side, and 4 or 8 bytes is the float
          // or double side.
          size_t ssize = H5Tget_size(src);
          size_t dsize = H5Tget_size(dst);
          // A non-zero stride is the distance between elements for both sides.
          size_t sstep = buf_str ? buf_str : ssize;
          size_t dstep = buf_str ? buf_str : dsize;
          char *p = static_cast<char *>(buf);

          using half_float::half;
          // Half to float is exact, and a double target takes the same float value widened, so
          // both targets hold the same number.
          if(ssize == 2 && (dsize == 4 || dsize == 8))
            {
              // widening in place: walk backwards so no source is overwritten unread
              for(size_t i = nelmts; i-- > 0;)
                {
                  half h;
                  // Element i is written over bytes that hold only sources of index i or higher,
                  // and those are already read: with 3 halves widened to float, element 2 moves
                  // from byte 4 to 8, then element 1 from 2 to 4, then element 0 stays at 0.
                  memcpy(&h, p + i * sstep, 2);
                  float f = h;
                  if(dsize == 4)
                    memcpy(p + i * dstep, &f, 4);
                  else
                    {
                      double d = f;
                      memcpy(p + i * dstep, &d, 8);
                    }
                }
            }
          else if(dsize == 2 && (ssize == 4 || ssize == 8))
            {
              // Narrowing runs forwards: element i is written at i*dstep, at or below its own
              // source at i*sstep, so no unread source is overwritten.
              for(size_t i = 0; i < nelmts; i++)
                {
                  half h;
                  if(ssize == 4)
                    {
                      float f;
                      memcpy(&f, p + i * sstep, 4);
                      h = half(f);
                    }
                  else
                    {
                      double d;
                      memcpy(&d, p + i * sstep, 8);
                      h = half(d);
                    }
                  memcpy(p + i * dstep, &h, 2);
                }
            }
          else
            return -1;
          return 0;
        }

      default:
        return -1;
    }
}

hid_t my_H5Fcreate(const char *fname, unsigned int flags, hid_t fcpl_id, hid_t fapl_id)
{
  // Each my_ wrapper returns HDF5's result unchanged on success and goes to the fatal message on
  // failure.
  hid_t file_id = H5Fcreate(fname, flags, fcpl_id, fapl_id);
  if(file_id < 0)
    HDF5_FATAL("Error detected in HDF5: unable to create file %s\n", fname);
  return file_id;
}

hid_t my_H5Gcreate(hid_t loc_id, const char *groupname, size_t size_hint)
{
  hid_t group_id = H5Gcreate2(loc_id, groupname, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if(group_id < 0)
    HDF5_FATAL_IN(loc_id, nullptr, "Error detected in HDF5: unable to create group %s\n", groupname);
  return group_id;
}

hid_t my_H5Dcreate(hid_t loc_id, const char *datasetname, hid_t type_id, hid_t space_id, hid_t dcpl_id)
{
  hid_t dataset_id = H5Dcreate2(loc_id, datasetname, type_id, space_id, H5P_DEFAULT, dcpl_id, H5P_DEFAULT);
  if(dataset_id < 0)
    HDF5_FATAL_IN(loc_id, nullptr, "Error detected in HDF5: unable to create dataset %s\n", datasetname);
  return dataset_id;
}

herr_t my_H5Dwrite(hid_t dataset_id, hid_t mem_type_id, hid_t mem_space_id, hid_t file_space_id, hid_t xfer_plist_id,
                   const void *buf, const char *datasetname)
{
  herr_t status = H5Dwrite(dataset_id, mem_type_id, mem_space_id, file_space_id, xfer_plist_id, buf);
  if(status < 0)
    HDF5_FATAL_IN(dataset_id, nullptr, "Error detected in HDF5: unable to write dataset %s\n", datasetname);
  return status;
}

hid_t my_H5Acreate(hid_t loc_id, const char *attr_name, hid_t type_id, hid_t space_id, hid_t acpl_id)
{
  // An attribute of that name is deleted first, so writing it again replaces it instead of making
  // H5Acreate2 fail.
  if(H5Aexists(loc_id, attr_name) > 0)
    H5Adelete(loc_id, attr_name);

  hid_t attr_id = H5Acreate2(loc_id, attr_name, type_id, space_id, acpl_id, H5P_DEFAULT);
  if(attr_id < 0)
    HDF5_FATAL_IN(loc_id, nullptr, "Error detected in HDF5: unable to create attribute %s\n", attr_name);
  return attr_id;
}

herr_t my_H5Awrite(hid_t attr_id, hid_t mem_type_id, const void *buf, const char *attr_name)
{
  herr_t status = H5Awrite(attr_id, mem_type_id, buf);
  if(status < 0)
    HDF5_FATAL_IN(attr_id, nullptr, "Error detected in HDF5: unable to write attribute %s\n", attr_name);
  return status;
}

hid_t my_H5Screate(H5S_class_t type)
{
  hid_t dataspace_id = H5Screate(type);
  if(dataspace_id < 0)
    {
      switch(type)
        {
          case H5S_SCALAR:
            HDF5_FATAL("Error detected in HDF5: unable to create a scalar dataspace\n");
          case H5S_SIMPLE:
            HDF5_FATAL("Error detected in HDF5: unable to create a simple dataspace\n");
          default:
            HDF5_FATAL("Error detected in HDF5: unknown dataspace type\n");
        }
    }
  return dataspace_id;
}

hid_t my_H5Screate_simple(int rank, const hsize_t *current_dims, const hsize_t *maximum_dims)
{
  hid_t dataspace_id = H5Screate_simple(rank, current_dims, maximum_dims);
  if(dataspace_id < 0)
    HDF5_FATAL("Error detected in HDF5: unable to create a simple dataspace\n");
  return dataspace_id;
}

hid_t my_H5Fopen(const char *fname, unsigned int flags, hid_t fapl_id)
{
  hid_t file_id = H5Fopen(fname, flags, fapl_id);
  if(file_id < 0)
    HDF5_FATAL("Error detected in HDF5: unable to open file %s\n", fname);
  return file_id;
}

hid_t my_H5Gopen(hid_t loc_id, const char *groupname)
{
  hid_t group = H5Gopen2(loc_id, groupname, H5P_DEFAULT);
  if(group < 0)
    HDF5_FATAL_IN(loc_id, nullptr, "Error detected in HDF5: unable to open group %s\n", groupname);
  return group;
}

hid_t my_H5Dopen(hid_t file_id, const char *datasetname)
{
  hid_t dataset = H5Dopen2(file_id, datasetname, H5P_DEFAULT);
  if(dataset < 0)
    HDF5_FATAL_IN(file_id, nullptr, "Error detected in HDF5: unable to open dataset %s\n", datasetname);
  return dataset;
}

hid_t my_H5Dopen_if_existing(hid_t file_id, const char *datasetname)
{
  // The current error handler is saved and switched off, so a missing dataset prints no error
  // stack.
  H5E_auto2_t old_func;
  void *old_client_data;
  H5Eget_auto2(H5E_DEFAULT, &old_func, &old_client_data);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

  hid_t dataset = H5Dopen2(file_id, datasetname, H5P_DEFAULT);

  // The handler is restored before returning; a negative result means the dataset could not be
  // opened, and the caller has to check for it.
  H5Eset_auto2(H5E_DEFAULT, old_func, old_client_data);
  return dataset;
}

herr_t my_H5Dset_extent(hid_t dset_id, const hsize_t size[])
{
  herr_t status = H5Dset_extent(dset_id, size);
  if(status < 0)
    HDF5_FATAL("Error detected in HDF5: unable to set extent of dataset\n");
  return status;
}

hid_t my_H5Aopen_name(hid_t loc_id, const char *attr_name)
{
  hid_t attr_id = H5Aopen_name(loc_id, attr_name);
  if(attr_id < 0)
    HDF5_FATAL_IN(loc_id, nullptr, "Error detected in HDF5: unable to open attribute %s\n", attr_name);
  return attr_id;
}

herr_t my_H5Dread(hid_t dataset_id, hid_t mem_type_id, hid_t mem_space_id, hid_t file_space_id, hid_t xfer_plist_id, void *buf,
                  const char *datasetname)
{
  herr_t status = H5Dread(dataset_id, mem_type_id, mem_space_id, file_space_id, xfer_plist_id, buf);
  if(status < 0)
    HDF5_FATAL_IN(dataset_id, nullptr, "Error detected in HDF5: unable to read dataset %s\n", datasetname);
  return status;
}

herr_t my_H5Aread(hid_t attr_id, hid_t mem_type_id, void *buf, const char *attr_name, hssize_t size)
{
  // The attribute's element count must equal size: 1 for a scalar, the length for a vector. If the
  // dataspace cannot be read, attr_size is -1 and the check fails for any size of 0 or more.
  hid_t hdf5_space = H5Aget_space(attr_id);
  hssize_t attr_size = hdf5_space >= 0 ? H5Sget_simple_extent_npoints(hdf5_space) : -1;
  if(hdf5_space >= 0)
    H5Sclose(hdf5_space);

  if(attr_size != size)
    HDF5_FATAL_IN(attr_id, nullptr,
                  "Error detected in HDF5: mismatch in size for attribute %s, expected size = %lld, actual attribute size = %lld\n",
                  attr_name, (long long)size, (long long)attr_size);

  // HDF5 would truncate a floating-point count or identifier without a word
  hid_t ftype           = H5Aget_type(attr_id);
  // A file type that cannot be read counts as H5T_NO_CLASS, so reading it into an integer is
  // refused as well.
  H5T_class_t file_class = ftype >= 0 ? H5Tget_class(ftype) : H5T_NO_CLASS;
  if(ftype >= 0)
    H5Tclose(ftype);
  // Only integer targets are checked; a read into a floating-point type is left to HDF5's own
  // conversion.
  if(H5Tget_class(mem_type_id) == H5T_INTEGER && file_class != H5T_INTEGER)
    HDF5_FATAL_IN(attr_id, nullptr, "Error detected in HDF5: attribute %s holds %s values where integers are expected\n", attr_name,
                  file_class == H5T_FLOAT ? "floating-point" : "non-integer");

  herr_t status = H5Aread(attr_id, mem_type_id, buf);
  if(status < 0)
    HDF5_FATAL_IN(attr_id, nullptr, "Error detected in HDF5: unable to read attribute %s\n", attr_name);
  return status;
}

herr_t my_H5Aclose(hid_t attr_id, const char *attr_name)
{
  char fname[1024];
  // fname is filled before H5Aclose runs and is given to the message in place of the object, which
  // may be gone after a failed close.
  herr_t status = H5Aclose(file_name_of(attr_id, fname, sizeof(fname)));
  if(status < 0)
    HDF5_FATAL_IN(-1, fname, "Error detected in HDF5: unable to close attribute %s\n", attr_name);
  return status;
}

herr_t my_H5Dclose(hid_t dataset_id, const char *datasetname)
{
  char fname[1024];
  herr_t status = H5Dclose(file_name_of(dataset_id, fname, sizeof(fname)));
  if(status < 0)
    HDF5_FATAL_IN(-1, fname, "Error detected in HDF5: unable to close dataset %s\n", datasetname);
  return status;
}

herr_t my_H5Gclose(hid_t group_id, const char *groupname)
{
  char fname[1024];
  herr_t status = H5Gclose(file_name_of(group_id, fname, sizeof(fname)));
  if(status < 0)
    HDF5_FATAL_IN(-1, fname, "Error detected in HDF5: unable to close group %s\n", groupname);
  return status;
}

herr_t my_H5Pclose(hid_t plist)
{
  herr_t status = H5Pclose(plist);
  if(status < 0)
    HDF5_FATAL("Error detected in HDF5: unable to close property\n");
  return status;
}

herr_t my_H5Fclose(hid_t file_id, const char *fname)
{
  // The file cannot be asked for its name once the close has failed, so the caller's fname goes
  // into the message text.
  herr_t status = H5Fclose(file_id);
  if(status < 0)
    HDF5_FATAL("Error detected in HDF5: unable to close file %s\n", fname);
  return status;
}

herr_t my_H5Sclose(hid_t dataspace_id, H5S_class_t type)
{
  herr_t status = H5Sclose(dataspace_id);
  if(status < 0)
    {
      switch(type)
        {
          case H5S_SCALAR:
            HDF5_FATAL("Error detected in HDF5: unable to close a scalar dataspace\n");
          case H5S_SIMPLE:
            HDF5_FATAL("Error detected in HDF5: unable to close a simple dataspace\n");
          default:
            HDF5_FATAL("Error detected in HDF5: unknown dataspace type\n");
        }
    }
  return status;
}

hid_t my_H5Tcopy(hid_t type_id)
{
  hid_t datatype_id = H5Tcopy(type_id);
  if(datatype_id < 0)
    HDF5_FATAL("Error detected in HDF5: could not properly copy datatype\n");
  return datatype_id;
}

herr_t my_H5Tclose(hid_t type_id)
{
  herr_t status = H5Tclose(type_id);
  if(status < 0)
    HDF5_FATAL("Error detected in HDF5: could not properly close datatype\n");
  return status;
}

herr_t my_H5Sselect_hyperslab(hid_t space_id, H5S_seloper_t op, const hsize_t *start, const hsize_t *stride, const hsize_t *count,
                              const hsize_t *block)
{
  herr_t status = H5Sselect_hyperslab(space_id, op, start, stride, count, block);
  if(status < 0)
    HDF5_FATAL("Error detected in HDF5: could not properly select the chosen hyperslab\n");
  return status;
}

size_t my_H5Tget_size(hid_t datatype_id)
{
  size_t size = H5Tget_size(datatype_id);
  // H5Tget_size reports failure as 0 and not as a negative value.
  if(size == 0)
    HDF5_FATAL("Error detected in HDF5: unable to determine the size of the given datatype\n");
  return size;
}

herr_t my_H5Tset_size(hid_t datatype_id, size_t size)
{
  herr_t status = H5Tset_size(datatype_id, size);
  if(status < 0)
    HDF5_FATAL("Error detected in HDF5: could not properly set the size of the given datatype\n");
  return status;
}

void read_scalar_attribute(hid_t handle, const char *attr_name, void *buf, hid_t mem_type_id)
{
  hid_t hdf5_attribute = my_H5Aopen_name(handle, attr_name);
  my_H5Aread(hdf5_attribute, mem_type_id, buf, attr_name, 1);
  my_H5Aclose(hdf5_attribute, attr_name);
}

int read_scalar_attribute(hid_t handle, const char *attr_name, const char *alternative_name, void *buf, hid_t mem_type_id)
{
  // The first name is tried first, and the result tells which name was read: 0 for attr_name, 1
  // for alternative_name. If neither exists, the open of the alternative fails and ends in the
  // fatal message.
  if(H5Aexists(handle, attr_name) > 0)
    {
      read_scalar_attribute(handle, attr_name, buf, mem_type_id);
      return 0;
    }
  read_scalar_attribute(handle, alternative_name, buf, mem_type_id);
  return 1;
}

void read_vector_attribute(hid_t handle, const char *attr_name, void *buf, hid_t mem_type_id, int length)
{
  hid_t hdf5_attribute = my_H5Aopen_name(handle, attr_name);
  my_H5Aread(hdf5_attribute, mem_type_id, buf, attr_name, length);
  my_H5Aclose(hdf5_attribute, attr_name);
}

void write_scalar_attribute(hid_t handle, const char *attr_name, const void *buf, hid_t mem_type_id)
{
  // The attribute holds exactly one value and is stored with the memory type as its file type.
  hid_t hdf5_dataspace = my_H5Screate(H5S_SCALAR);
  hid_t hdf5_attribute = my_H5Acreate(handle, attr_name, mem_type_id, hdf5_dataspace, H5P_DEFAULT);
  my_H5Awrite(hdf5_attribute, mem_type_id, buf, attr_name);
  my_H5Aclose(hdf5_attribute, attr_name);
  my_H5Sclose(hdf5_dataspace, H5S_SCALAR);
}

void write_vector_attribute(hid_t handle, const char *attr_name, const void *buf, hid_t mem_type_id, int length)
{
  hid_t hdf5_dataspace = my_H5Screate(H5S_SIMPLE);
  // The dataspace gets one dimension of length elements, with its maximum fixed at that size.
  hsize_t adim[1] = {(hsize_t)length};
  if(H5Sset_extent_simple(hdf5_dataspace, 1, adim, adim) < 0)
    HDF5_FATAL("Error detected in HDF5: unable to create a simple dataspace\n");
  hid_t hdf5_attribute = my_H5Acreate(handle, attr_name, mem_type_id, hdf5_dataspace, H5P_DEFAULT);
  my_H5Awrite(hdf5_attribute, mem_type_id, buf, attr_name);
  my_H5Aclose(hdf5_attribute, attr_name);
  my_H5Sclose(hdf5_dataspace, H5S_SIMPLE);
}

void write_string_attribute(hid_t handle, const char *attr_name, const char *buf)
{
  // HDF5 refuses a string type of size 0; an empty text (e.g. a build without
  // revision information) is stored as a single zero byte instead.
  size_t len = strlen(buf);
  static const char empty[1] = {0};
  const char *data = len > 0 ? buf : empty;

  // A fixed-length string type of exactly the text's bytes, without its terminator; an empty text
  // gets size 1 and the single zero byte.
  hid_t atype = my_H5Tcopy(H5T_C_S1);
  my_H5Tset_size(atype, len > 0 ? len : 1);

  hid_t hdf5_dataspace = my_H5Screate(H5S_SCALAR);
  hid_t hdf5_attribute = my_H5Acreate(handle, attr_name, atype, hdf5_dataspace, H5P_DEFAULT);
  my_H5Awrite(hdf5_attribute, atype, data, attr_name);
  my_H5Aclose(hdf5_attribute, attr_name);
  my_H5Sclose(hdf5_dataspace, H5S_SCALAR);
  // The type is closed last, after the attribute and the dataspace that were built with it.
  my_H5Tclose(atype);
}
