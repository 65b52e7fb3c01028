"""A network of every kind of signal, shared by the tests of what encodes and decodes them."""

# Each kind of signal: intel and motorola, signed and unsigned, factor and offset, 1 to 64
# bits, a multiplexed message, a value table. The tests work out the bytes of their values.
KINDS_DBC = """VERSION ""
NS_ :
BS_:
BU_: A B
BO_ 256 Kinds: 8 A
 SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] "rpm" B
 SG_ Temp : 16|8@1+ (1,-40) [-40|215] "C" B
 SG_ Delta : 24|8@1- (0.5,0) [-64|63.5] "" B
 SG_ Pressure : 39|12@0+ (0.1,0) [0|409.5] "bar" B
 SG_ Torque : 43|12@0- (0.5,0) [-1024|1023.5] "Nm" B
 SG_ Flag : 56|1@1+ (1,0) [0|1] "" B
BO_ 512 Paged: 4 A
 SG_ Page M : 0|8@1+ (1,0) [0|3] "" B
 SG_ Left m0 : 8|8@1+ (1,0) [0|255] "" B
 SG_ Right m1 : 8|16@1+ (1,0) [0|65535] "" B
BO_ 768 Counted: 1 B
 SG_ Alive : 0|3@1+ (1,0) [0|7] "" A
 SG_ Tick : 4|4@1- (1,0) [-8|7] "" A
BO_ 1024 Wide: 8 A
 SG_ Whole : 0|64@1+ (1,0) [0|18446744073709551615] "" B
BO_ 1025 WideSigned: 8 A
 SG_ Signed : 7|64@0- (1,0) [-9223372036854775808|9223372036854775807] "" B
BO_ 1026 Named: 1 A
 SG_ Mode : 0|2@1+ (1,0) [0|3] "" B
 SG_ Level : 2|6@1+ (2.5,-10) [-10|147.5] "%" B
BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;
BA_DEF_ SG_ "GenSigStartValue" FLOAT -1000000000 1000000000;
BA_DEF_DEF_ "GenMsgCycleTime" 0;
BA_DEF_DEF_ "GenSigStartValue" 0;
BA_ "GenMsgCycleTime" BO_ 256 10;
BA_ "GenMsgCycleTime" BO_ 512 20;
BA_ "GenMsgCycleTime" BO_ 768 10;
BA_ "GenSigStartValue" SG_ 256 Speed 3200;
BA_ "GenSigStartValue" SG_ 256 Temp 130;
BA_ "GenSigStartValue" SG_ 512 Page 1;
BA_ "GenSigStartValue" SG_ 512 Right 4660;
BA_ "GenSigStartValue" SG_ 768 Tick 6;
VAL_ 1026 Mode 0 "Off" 1 "Eco" 2 "Sport" ;
"""
