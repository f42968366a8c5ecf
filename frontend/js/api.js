// One wrapper per application command: positional arguments in a fixed order,
// put under their camelCase keys. Arguments left out take the defaults below;
// a null default is sent as an explicit null so the back end sees the key.
import { invokeCommand, downloadsFiles, downloadSavedFile } from './bridge.js';

// Settings
export const getUiSettings = () => invokeCommand('get_ui_settings', {});
export const setUiSettings = (settings) => invokeCommand('set_ui_settings', { settings });

// Application
export const health = () => invokeCommand('health', {});
export const getConfig = () => invokeCommand('get_config', {});
export const setConfig = (config) => invokeCommand('set_config', { config });

// Users, roles, permissions and sessions
export const setupStatus = () => invokeCommand('setup_status', {});
export const registerOwner = (input) => invokeCommand('register_owner', { input });
export const login = (username, password) => invokeCommand('login', { username, password });
export const logout = () => invokeCommand('logout', {});
export const currentUser = () => invokeCommand('current_user', {});
export const listUsers = () => invokeCommand('list_users', {});
export const createUser = (input) => invokeCommand('create_user', { input });
export const updateUser = (id, input) => invokeCommand('update_user', { id, input });
export const deleteUser = (id) => invokeCommand('delete_user', { id });
export const setUserPassword = (id, password) => invokeCommand('set_user_password', { id, password });
export const listPermissions = () => invokeCommand('list_permissions', {});
export const listRoles = () => invokeCommand('list_roles', {});
export const createRole = (input) => invokeCommand('create_role', { input });
export const updateRole = (id, input) => invokeCommand('update_role', { id, input });
export const deleteRole = (id) => invokeCommand('delete_role', { id });
export const listRolePermissions = (roleId) => invokeCommand('list_role_permissions', { roleId });
export const setRolePermissions = (roleId, permissions) => invokeCommand('set_role_permissions', { roleId, permissions });
export const listUserRoles = (userId) => invokeCommand('list_user_roles', { userId });
export const assignRole = (userId, roleId, shopId) => invokeCommand('assign_role', { userId, roleId, shopId });
export const unassignRole = (userId, roleId, shopId) => invokeCommand('unassign_role', { userId, roleId, shopId });
export const myPermissions = () => invokeCommand('my_permissions', {});
export const checkPermission = (codename) => invokeCommand('check_permission', { codename });
export const listAudit = (filter = {}) => invokeCommand('list_audit', { filter });

// Clients, companies, contacts and attachments
export const listClients = (shopId = null) => invokeCommand('list_clients', { shopId });
export const listClientsFirst = (shopId = null, count = null) => invokeCommand('list_clients_first', { shopId, count });
export const createClient = (input) => invokeCommand('create_client', { input });
export const updateClient = (id, input) => invokeCommand('update_client', { id, input });
export const deleteClient = (id) => invokeCommand('delete_client', { id });
export const findClientDuplicates = (phone = null, name = null) => invokeCommand('find_client_duplicates', { phone, name });
export const searchClientsByPhone = (phone) => invokeCommand('search_clients_by_phone', { phone });
export const listCompanies = () => invokeCommand('list_companies', {});
export const createCompany = (input) => invokeCommand('create_company', { input });
export const updateCompany = (id, input) => invokeCommand('update_company', { id, input });
export const deleteCompany = (id) => invokeCommand('delete_company', { id });
export const findCompanyDuplicates = (name = null, phone = null, inn = null) => invokeCommand('find_company_duplicates', { name, phone, inn });
export const getOrgCompany = () => invokeCommand('get_org_company', {});
export const setOrgCompany = (companyId) => invokeCommand('set_org_company', { companyId });
export const clearOrgCompany = () => invokeCommand('clear_org_company', {});
export const listContacts = (companyId = null) => invokeCommand('list_contacts', { companyId });
export const createContact = (input) => invokeCommand('create_contact', { input });
export const updateContact = (id, input) => invokeCommand('update_contact', { id, input });
export const deleteContact = (id) => invokeCommand('delete_contact', { id });
export const addAttachment = (input) => invokeCommand('add_attachment', { input });
export const addAttachmentBytes = (input) => invokeCommand('add_attachment_bytes', { input });
export const listAttachments = (entityType, entityId) => invokeCommand('list_attachments', { entityType, entityId });
export const deleteAttachment = (id) => invokeCommand('delete_attachment', { id });
export const setAttachmentSync = (id, enabled) => invokeCommand('set_attachment_sync', { id, enabled });
export const readAttachment = (id) => invokeCommand('read_attachment', { id });
export const openAttachment = (id) => invokeCommand('open_attachment', { id });

// Catalog and stock
export const listShops = () => invokeCommand('list_shops', {});
export const createShop = (input) => invokeCommand('create_shop', { input });
export const updateShop = (id, input) => invokeCommand('update_shop', { id, input });
export const deleteShop = (id) => invokeCommand('delete_shop', { id });
export const listCategories = () => invokeCommand('list_categories', {});
export const createCategory = (input) => invokeCommand('create_category', { input });
export const updateCategory = (id, input) => invokeCommand('update_category', { id, input });
export const deleteCategory = (id) => invokeCommand('delete_category', { id });
export const listProducts = () => invokeCommand('list_products', {});
export const createProduct = (input) => invokeCommand('create_product', { input });
export const updateProduct = (id, input) => invokeCommand('update_product', { id, input });
export const deleteProduct = (id) => invokeCommand('delete_product', { id });
export const listWarehouses = (onlyActive = null) => invokeCommand('list_warehouses', { onlyActive });
export const createWarehouse = (input) => invokeCommand('create_warehouse', { input });
export const updateWarehouse = (id, input) => invokeCommand('update_warehouse', { id, input });
export const deleteWarehouse = (id) => invokeCommand('delete_warehouse', { id });
export const listProductStock = (shopId = null) => invokeCommand('list_product_stock', { shopId });
export const listStockMovements = (shopId = null) => invokeCommand('list_stock_movements', { shopId });
export const listLowStock = (shopId = null, threshold = null) => invokeCommand('list_low_stock', { shopId, threshold });
export const createStockMovement = (input) => invokeCommand('create_stock_movement', { input });
export const reserveStock = (productId, shopId, qty) => invokeCommand('reserve_stock', { productId, shopId, qty });
export const releaseStock = (productId, shopId, qty) => invokeCommand('release_stock', { productId, shopId, qty });

// Orders
export const listOrders = (shopId = null) => invokeCommand('list_orders', { shopId });
// A new order's lines go with it, so it is announced with its total.
export const createOrder = (input, items) => invokeCommand('create_order', { input, items });
export const updateOrder = (id, input) => invokeCommand('update_order', { id, input });
export const deleteOrder = (id) => invokeCommand('delete_order', { id });
export const updateOrderStatus = (id, status, comment) => invokeCommand('update_order_status', { id, status, comment });
export const refreshOverdueOrders = () => invokeCommand('refresh_overdue_orders', {});
export const listOrderItems = (orderId) => invokeCommand('list_order_items', { orderId });
export const setOrderItems = (orderId, items) => invokeCommand('set_order_items', { orderId, items });
export const listOrderStatusHistory = (orderId) => invokeCommand('list_order_status_history', { orderId });
export const listFactoryRequests = (orderId = null) => invokeCommand('list_factory_requests', { orderId });
export const createFactoryRequest = (orderId, status = null) => invokeCommand('create_factory_request', { orderId, status });
export const updateFactoryRequestStatus = (id, status) => invokeCommand('update_factory_request_status', { id, status });
export const deleteFactoryRequest = (id) => invokeCommand('delete_factory_request', { id });

// Sales pipeline and tasks
export const listLeads = (shopId = null) => invokeCommand('list_leads', { shopId });
export const createLead = (input) => invokeCommand('create_lead', { input });
export const updateLead = (id, input) => invokeCommand('update_lead', { id, input });
export const deleteLead = (id) => invokeCommand('delete_lead', { id });
export const convertLead = (id, input, items) => invokeCommand('convert_lead', { id, input, items });
export const listDealStages = (shopId = null) => invokeCommand('list_deal_stages', { shopId });
export const createDealStage = (input) => invokeCommand('create_deal_stage', { input });
export const updateDealStage = (id, input) => invokeCommand('update_deal_stage', { id, input });
export const deleteDealStage = (id) => invokeCommand('delete_deal_stage', { id });
export const listTasks = (shopId = null) => invokeCommand('list_tasks', { shopId });
export const createTask = (input) => invokeCommand('create_task', { input });
export const updateTask = (id, input) => invokeCommand('update_task', { id, input });
export const completeTask = (id) => invokeCommand('complete_task', { id });
export const deleteTask = (id) => invokeCommand('delete_task', { id });
export const listLeadInteractions = (leadId) => invokeCommand('list_lead_interactions', { leadId });
export const createInteraction = (input) => invokeCommand('create_interaction', { input });
export const updateInteraction = (id, input) => invokeCommand('update_interaction', { id, input });
export const completeInteraction = (id) => invokeCommand('complete_interaction', { id });
export const deleteInteraction = (id) => invokeCommand('delete_interaction', { id });

// Profiles and legal documents
export const listProfiles = () => invokeCommand('list_profiles', {});
export const profileStatus = () => invokeCommand('profile_status', {});
export const applyProfile = (id) => invokeCommand('apply_profile', { id });
export const getProfile = (id = null) => invokeCommand('get_profile', { id });
export const profilesUpdate = () => invokeCommand('profiles_update', {});
export const legalDocuments = () => invokeCommand('legal_documents', {});
export const legalConsentStatus = () => invokeCommand('legal_consent_status', {});
export const legalAcceptConsent = () => invokeCommand('legal_accept_consent', {});

// Long commands' jobs: their progress comes as the events job://progress and job://finished
export const jobStatus = (jobId) => invokeCommand('job_status', { jobId });
export const cancelJob = (jobId) => invokeCommand('cancel_job', { jobId });

// Peers, relay and invitations
export const syncStatus = () => invokeCommand('sync_status', {});
export const createConnectionLink = () => invokeCommand('create_connection_link', {});
export const connectByLink = (link) => invokeCommand('connect_by_link', { link });
export const connectByLinks = (text) => invokeCommand('connect_by_links', { text });
export const removePeer = (id) => invokeCommand('remove_peer', { id });
export const updatePeer = (id, addr = null, enabled = null) => invokeCommand('update_peer', { id, addr, enabled });
export const relayStatus = () => invokeCommand('relay_status', {});
export const relayConnect = (url, room, token, caFile = '') => invokeCommand('relay_connect', { url, room, token, caFile });
export const relayDisconnect = () => invokeCommand('relay_disconnect', {});
export const createInvite = (roleId, shopId, invitedEmail, note, ttlHours) => invokeCommand('create_invite', { roleId, shopId, invitedEmail, note, ttlHours });
export const listInvites = () => invokeCommand('list_invites', {});
export const revokeInvite = (id) => invokeCommand('revoke_invite', { id });
export const deleteInvite = (id) => invokeCommand('delete_invite', { id });
export const previewInvite = (link) => invokeCommand('preview_invite', { link });
export const acceptInvite = (link, input) => invokeCommand('accept_invite', { link, input });

// Documents and printing
export const printDocuments = () => invokeCommand('print_documents', {});
export const exportDocument = (documentType, orderId) => invokeCommand('export_document', { documentType, orderId });
export const exportOrderBlank = (orderId) => invokeCommand('export_order_blank', { orderId });
export const exportDeliveryNote = (orderId) => invokeCommand('export_delivery_note', { orderId });
export const exportInvoice = (orderId) => invokeCommand('export_invoice', { orderId });
export const exportVisitCard = (orderId) => invokeCommand('export_visit_card', { orderId });
export const exportWorkOrder = (orderId) => invokeCommand('export_work_order', { orderId });
export const exportRevenuePdf = (dateFrom = null, dateTo = null) => invokeCommand('export_revenue_pdf', { dateFrom, dateTo });
export const pdfEngineStatus = () => invokeCommand('pdf_engine_status', {});
export const setPdfBrowserPath = (path = null) => invokeCommand('set_pdf_browser_path', { path });
export const exportKorfaLabel = (orderId, copies = 1) => invokeCommand('export_korfa_label', { orderId, copies });
export const exportKorfaLabelSheet = (orderIds, small = false) => invokeCommand('export_korfa_label_sheet', { orderIds, small });
export const exportKorfaDeliverySheet = (orderIds) => invokeCommand('export_korfa_delivery_sheet', { orderIds });
export const exportKorfaDriverList = (orderIds) => invokeCommand('export_korfa_driver_list', { orderIds });
export const exportKorfaPackerList = (orderIds) => invokeCommand('export_korfa_packer_list', { orderIds });
export const exportKorfaSalesJournal = (shopId = null) => invokeCommand('export_korfa_sales_journal', { shopId });

// Contact access and collaboration
export const clientContactAccess = (clientId) => invokeCommand('client_contact_access', { clientId });
export const requestClientContact = (clientId, note = null) => invokeCommand('request_client_contact', { clientId, note });
export const cancelContactRequest = (requestId, cancelReason = null) => invokeCommand('cancel_contact_request', { requestId, cancelReason });
export const listClientContactRequests = (mode = null) => invokeCommand('list_client_contact_requests', { mode });
export const decideClientContactRequest = (requestId, approve, note = null) => invokeCommand('decide_client_contact_request', { requestId, approve, note });
export const listClientContactGrants = (clientId = null, includeRevoked = false) => invokeCommand('list_client_contact_grants', { clientId, includeRevoked });
export const grantClientContact = (clientId, userId, ttlHours = null, reason = '') => invokeCommand('grant_client_contact', { clientId, userId, ttlHours, reason });
export const revokeClientContact = (clientId, userId) => invokeCommand('revoke_client_contact', { clientId, userId });
export const logContactView = (clientId, reason = null) => invokeCommand('log_contact_view', { clientId, reason });
export const previewContactScope = (kind, targetId = null, shopId = null, cardIds = []) => invokeCommand('preview_contact_scope', { kind, targetId, shopId, cardIds });
export const grantContactScope = (kind, targetId = null, shopId = null, cardIds = [], ttlHours = null, reason = '') => invokeCommand('grant_contact_scope', { kind, targetId, shopId, cardIds, ttlHours, reason });
export const revokeContactScope = (scopeId) => invokeCommand('revoke_contact_scope', { scopeId });
export const revokeContactBulk = (bulkId) => invokeCommand('revoke_contact_bulk', { bulkId });
export const myContactAccessOverview = () => invokeCommand('my_contact_access_overview', {});
export const contactAccessLog = (limit = 100, offset = 0) => invokeCommand('contact_access_log', { limit, offset });
export const refreshExpiredContactAccess = () => invokeCommand('refresh_expired_contact_access', {});
export const listCollabSessions = () => invokeCommand('list_collab_sessions', {});
export const startCollabSession = (topic, ttlHours = null, participantIds = [], cardIds = []) => invokeCommand('start_collab_session', { topic, ttlHours, participantIds, cardIds });
export const acceptCollabSession = (sessionId) => invokeCommand('accept_collab_session', { sessionId });
export const rejectCollabSession = (sessionId) => invokeCommand('reject_collab_session', { sessionId });
export const endCollabSession = (sessionId) => invokeCommand('end_collab_session', { sessionId });

// Custom fields and reports
export const listCustomFields = (entityType = null) => invokeCommand('list_custom_fields', { entityType });
export const createCustomField = (input) => invokeCommand('create_custom_field', { input });
export const updateCustomField = (id, input) => invokeCommand('update_custom_field', { id, input });
export const deleteCustomField = (id) => invokeCommand('delete_custom_field', { id });
export const getCustomFieldValues = (entityType, entityId) => invokeCommand('get_custom_field_values', { entityType, entityId });
export const setCustomFieldValues = (entityType, entityId, values) => invokeCommand('set_custom_field_values', { entityType, entityId, values });
export const dashboardSummaryReport = (shopId = null) => invokeCommand('dashboard_summary_report', { shopId });
export const revenueReport = (shopId = null, dateFrom = null, dateTo = null) => invokeCommand('revenue_report', { shopId, dateFrom, dateTo });
export const topProductsReport = (shopId = null, dateFrom = null, dateTo = null, limit = 10) => invokeCommand('top_products_report', { shopId, dateFrom, dateTo, limit });
export const revenueTrendReport = (shopId = null, dateFrom = null, dateTo = null) => invokeCommand('revenue_trend_report', { shopId, dateFrom, dateTo });

// Data exchange and backups
export const importLegacyDb = (path) => invokeCommand('import_legacy_db', { path });
export const exportCsv = (entity, shopId = null) => invokeCommand('export_csv', { entity, shopId });
export const exportCsvTemplate = (entity) => invokeCommand('export_csv_template', { entity });
// The file's bytes as Base64: their encoding is told by the back end and named in the report.
export const importCsv = (entity, data, shopId = null, dryRun = false) => invokeCommand('import_csv', { entity, data, shopId, dryRun });
export const xlsxJournalPresets = () => invokeCommand('xlsx_journal_presets', {});
export const xlsxJournalPreview = (bytes, presetSlug, activeSheet = null) => invokeCommand('xlsx_journal_preview', { bytes, presetSlug, activeSheet });
export const xlsxJournalImport = (cfg) => invokeCommand('xlsx_journal_import', { cfg });
export const backupDb = (manual = true) => invokeCommand('backup_db', { manual });
export const listBackups = () => invokeCommand('list_backups', {});
export const databaseHealth = () => invokeCommand('database_health', {});
export const restoreBackup = (path) => invokeCommand('restore_backup', { path });
export const deleteBackup = (path) => invokeCommand('delete_backup', { path });

// Notifications and e-mail
export const getEmailSettings = () => invokeCommand('get_email_settings', {});
export const setEmailSettings = (settings) => invokeCommand('set_email_settings', { settings });
export const verifyEmailConnection = () => invokeCommand('verify_email_connection', {});
export const sendTestEmail = (recipient) => invokeCommand('send_test_email', { recipient });
export const emailDraftFor = (entityType, entityId) => invokeCommand('email_draft_for', { entityType, entityId });
export const sendEmail = (req) => invokeCommand('send_email', { req });
export const listEmailLogs = (limit = null) => invokeCommand('list_email_logs', { limit });
export const getNotifySettings = () => invokeCommand('get_notify_settings', {});
export const setNotifySettings = (settings) => invokeCommand('set_notify_settings', { settings });
export const testTelegram = (token = null, chatId = null) => invokeCommand('test_telegram', { token, chatId });
export const testNotifyChannel = (channel) => invokeCommand('test_notify_channel', { channel });
export const listNotificationLogs = (limit = null) => invokeCommand('list_notification_logs', { limit });
export const runTaskReminders = () => invokeCommand('run_task_reminders', {});

// Shell helpers

// In serve mode the page cannot open a file on the machine: a saved file is downloaded instead.
export const openPath = (path) =>
  downloadsFiles() ? downloadSavedFile(path) : invokeCommand('plugin:opener|open_path', { path });
export const openUrl = (url) => invokeCommand('plugin:opener|open_url', { url });
export const revealPath = (path) => invokeCommand('plugin:opener|reveal_item_in_dir', { paths: [path] });
// The window's own file dialog: { handle, file_name, size_bytes } of the chosen file, or null.
export const chooseAttachmentFile = (title) => invokeCommand('plugin:dialog|choose_attachment', { title });

/** Open a saved file; when no program takes it, show it in its folder instead. */
export const openOrReveal = (path) =>
  downloadsFiles() ? downloadSavedFile(path).then(() => 'downloaded') : openPath(path).then(
    () => 'opened',
    () => revealPath(path).then(() => 'revealed'),
  );

/** Run a document export that the back end names by command. Resolves to the saved path. */
export const exportDocCommand = (command, orderId) => invokeCommand(command, { orderId });
