! dolvan.rsc - resource file of the example installation.
!
! Paths are relative to the directory the host runs in: scripts/demo runs
! "dolvan" from a fresh copy of this directory. Every item the task and the
! host read is here; "dolvan --help" explains each.

! ---- The task's own items (all required) ---------------------------------
MISSION              = DEMO
! Trailer log directory; it must exist when the task starts.
LOG_DIR              = logs
! Ingest pipeline given to osf_present and osf_create, and the two stages a
! new OSF gets.
INGEST_PATH_NAME     = ingest
INGEST_STAGE_ID1     = IA
INGEST_STAGE_STATUS1 = w
INGEST_STAGE_ID2     = IB
INGEST_STAGE_STATUS2 = _
! A dataset whose first member file matches this pattern is an association:
! its table is read and its members recorded.
INGEST_TABLE_FILTER  = *_asn.fits
! Root of the ingest copies: <root>/<archive class>/ and <root>/<ASN_TABLE_DIR>/.
INGEST_PATH_ROOT     = ingest

! ---- The database ----------------------------------------------------------
DSQUERY              = sqlite
TREL_DB              = demo.db

! ---- Items the host reads ----------------------------------------------------
! Directory that receives the archive request files (lower case: request file
! names are lower-cased whole). Created when missing. A data id's class may
! name its own.
INGEST_DATA_DIR      = requests
! Seconds an OSF command may run before it is ended and its step fails.
OSF_TIMEOUT          = 30
! Root directory of the OSF store, handed to the OSF commands as TREL_OSF_ROOT
! (the process environment wins when it sets TREL_OSF_ROOT). Created when missing.
TREL_OSF_ROOT        = osf

! ---- Data id wfc: single exposures ----------------------------------------
WFC.DATASET_DIR             = data/<DATASET_NAME>
WFC.DATASET_FILTER          = *
WFC.RENAME_FILES            = Y
WFC.REMOVE_DANGLE           = N
WFC.CONVERT_ASCII           = Y
WFC.ASCII_TRAILER_EXTENSION = trl
WFC.FITS_TRAILER_EXTENSION  = trl
WFC.NUMBER_EXT_DELIMETER    = 1
WFC.EMBEDDED_EXT            = N
WFC.INGEST_DATA_ID          = wfc
WFC.ASN_TABLE_DIR           = asn
WFC.PROCESS_TYPE            = GENERIC
WFC.TRACK_EXT               = Y
WFC.QOARCHIVES_FLAG         = Y

! ---- Data id asn: associations ---------------------------------------------
ASN.DATASET_DIR             = data/<DATASET_NAME>
ASN.DATASET_FILTER          = *.fits
ASN.RENAME_FILES            = Y
ASN.REMOVE_DANGLE           = N
ASN.CONVERT_ASCII           = N
ASN.NUMBER_EXT_DELIMETER    = 1
ASN.EMBEDDED_EXT            = N
ASN.INGEST_DATA_ID          = asn
ASN.ASN_TABLE_DIR           = asn
ASN.PROCESS_TYPE            = GENERIC
ASN.TRACK_EXT               = Y
ASN.QOARCHIVES_FLAG         = Y
